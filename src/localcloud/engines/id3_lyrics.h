#pragma once
// Unsynchronised lyrics (the ID3v2 "USLT" frame) from the start of an uploaded file.
#include <optional>
#include <string>
#include <string_view>

namespace tessaro::localcloud {

// The text of the first non-empty USLT frame, as UTF-8; nothing when the bytes hold no ID3v2
// tag, no such frame, or a malformed one. Never reads past the given bytes.
std::optional<std::string> id3_lyrics(std::string_view file_bytes);

}  // namespace tessaro::localcloud
