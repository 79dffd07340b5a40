#pragma once
// Unsynchronised lyrics (the ID3v2 "USLT" frame) from the start of an uploaded file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessaro::localcloud {

// The text of the first non-empty USLT frame, as UTF-8; nothing when the bytes hold no ID3v2
// tag, no such frame, or a malformed one. Never reads past the given bytes.
std::optional<std::string> id3_lyrics(std::string_view file_bytes);

// A tag's size field can say at most 256 MiB; no more than that is ever read.
inline constexpr size_t kTagReadLimit = size_t{256} << 20;
// The lyrics of an uploaded file, reading only the ID3v2 tags at its start (a file may carry
// more than one, one after another): each tag's claimed size is cut to what the file holds, so
// a ten-byte upload claiming a large tag costs ten bytes, and no more than kTagReadLimit in all.
std::optional<std::string> upload_lyrics(const std::filesystem::path& file);

}  // namespace tessaro::localcloud
