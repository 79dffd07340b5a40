#pragma once
// The song tempo DJ software writes into the ID3v2 tag ("TBPM", "TBP" in v2.2). Reading it is
// best-effort: a tag that cannot be read simply has no BPM, and no error ever reaches the
// caller, because the tempo estimator is always there to fall back on.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "metadata/id3_frames.h"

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
// A text-frame payload (encoding byte, then text) read as a positive decimal number.
std::optional<double> parse_bpm_text(std::string_view payload);

}  // namespace tessaro::metadata
