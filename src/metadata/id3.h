#pragma once
// ID3 tags carried from a source song to its rendered copy. The encoder rewrites tags on its
// own terms, so the raw tag bytes are captured before the render and spliced back around the
// audio it produced: never parsed, never re-encoded, so artwork, DJ cue points and private
// frames survive byte for byte.
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"
#include "base/file.h"

namespace tessaro::metadata {

// All ID3v2 tags at the start of a file together may not exceed this many bytes; it bounds
// what a hostile file can make us hold in memory.
inline constexpr uint64_t kMaxID3PrefixBytes = 33554432;
inline constexpr uint64_t kID3v1Bytes = 128;

struct ID3 {
  // Every ID3v2 tag at the start of the file (headers, bodies, v2.4 footers), in file order.
  std::string prefix;
  // The 128-byte ID3v1 tag at the end of the file, or empty.
  std::string suffix;

  bool empty() const { return prefix.empty() && suffix.empty(); }
};

// The tags of the file at path. Reads only the tags, never the audio.
Result<ID3> capture_id3(const std::filesystem::path& path);

// Puts the captured tags around the audio of the rendered file: its own leading ID3v2 tags
// are dropped, everything after them (a trailing ID3v1 tag of its own included) is kept.
// The file is replaced by an atomic rename of a flushed temp file, so any failure leaves it
// exactly as it was. An empty record changes nothing.
Result<> restore(const ID3& tags, const std::filesystem::path& rendered);

// The run of ID3v2 tags at the start of an open file of the given size; empty when the file
// does not start with one.
Result<std::string> read_prefix(File& file, uint64_t size);
// The ID3v1 tag at the end of an open file of the given size, or empty.
Result<std::string> read_suffix(File& file, uint64_t size);

}  // namespace tessaro::metadata
