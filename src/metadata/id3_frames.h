#pragma once
// A walk over the frames of leading ID3v2 tags (v2.2 to v2.4), with each frame's own encodings
// undone, for readers that want one kind of frame (the tempo, the lyrics). Malformed sizes end
// the walk; nothing is ever read past the given bytes.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::metadata {

// The frame ids a walk decodes (three letters in v2.2, four later); others are skipped unread.
using FrameIds = std::vector<std::string_view>;
// Receives a wanted frame's id and its payload; true stops the walk.
using FrameVisitor = std::function<bool(std::string_view id, const std::string& payload)>;

// Every readable frame of a run of ID3v2 tags (the captured prefix, headers included).
void visit_id3v2_frames(std::string_view prefix, const FrameIds& ids, const FrameVisitor& visit);
// The frames of one tag body (after its 10-byte header), given the header's major version and
// flags byte.
void visit_tag_frames(int major, uint8_t flags, std::string_view body, const FrameIds& ids,
                      const FrameVisitor& visit);
// The frames of a frame area (extended header already skipped).
void visit_frames(int major, std::string_view area, const FrameIds& ids, const FrameVisitor& visit);

// A frame's data with per-frame encodings undone; nothing when it is compressed, encrypted or
// too short to hold its data-length indicator. `flags` holds the two flag bytes, first byte
// high (v2.2 frames have none: pass 0).
std::optional<std::string> frame_payload(int major, uint16_t flags, std::string_view data);
// UTF-16 bytes as UTF-8; a byte-order mark overrides the default order.
std::string decode_utf16(std::string_view bytes, bool big_endian_default);
// ISO-8859-1 bytes as UTF-8.
std::string latin1_to_utf8(std::string_view bytes);

}  // namespace tessaro::metadata
