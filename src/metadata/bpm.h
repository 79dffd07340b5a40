#pragma once
// The song tempo DJ software writes into the ID3v2 tag ("TBPM", "TBP" in v2.2). Reading it is
// best-effort: a tag that cannot be read simply has no BPM, and no error ever reaches the
// caller, because the tempo estimator is always there to fall back on.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessaro::metadata {

// The BPM from the leading ID3v2 tags of the file; nothing when the file cannot be opened,
// its tags cannot be captured, or no tag holds a readable BPM. The ID3v1 tag has no such field.
std::optional<double> read_bpm(const std::filesystem::path& path);

// The first BPM in a run of ID3v2 tags (the captured prefix, headers included).
std::optional<double> bpm_from_id3v2(std::string_view prefix);
// The BPM in one tag body (after its 10-byte header), given the header's major version and
// flags byte.
std::optional<double> bpm_in_tag(int major, uint8_t flags, std::string_view body);
// The first readable TBPM/TBP frame in a frame area (extended header already skipped).
std::optional<double> bpm_frames(int major, std::string_view area);
// A frame's data with per-frame encodings undone; nothing when it is compressed, encrypted or
// too short to hold its data-length indicator. `flags` holds the two flag bytes, first byte
// high (v2.2 frames have none: pass 0).
std::optional<std::string> frame_payload(int major, uint16_t flags, std::string_view data);
// A text-frame payload (encoding byte, then text) read as a positive decimal number.
std::optional<double> parse_bpm_text(std::string_view payload);
// UTF-16 bytes as UTF-8; a byte-order mark overrides the default order.
std::string decode_utf16(std::string_view bytes, bool big_endian_default);

}  // namespace tessaro::metadata
