#pragma once
// Room in the temporary folder for a song's decode: 32-bit float stereo at 44.1 kHz is about
// 10.6 MB a minute, so a long song takes hundreds of megabytes. A decode is checked against
// the free space before it starts and as it grows, and a full disk reads as one plain
// sentence instead of an FFmpeg or write error.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "base/error.h"

namespace tessaro::render {

// Left free for everything else on the disk: a decode that would eat into it stops.
inline constexpr uint64_t kSpaceReserve = 64ull << 20;
// How much a decode writes between two looks at the free space.
inline constexpr uint64_t kSpaceCheckEvery = 16ull << 20;

// The bytes a decode of `seconds` of audio writes.
uint64_t decoded_bytes(double seconds);

// The bytes free to us in the file system holding `dir`; none when it cannot be told (no
// check is made then).
std::optional<uint64_t> free_space(const std::filesystem::path& dir);

// Where free_space() looks: the file system itself unless replaced, so a test can give the
// figure a full disk would (an empty function restores the file system's own).
using FreeSpaceProbe = std::function<std::optional<uint64_t>(const std::filesystem::path&)>;
void set_free_space_probe(FreeSpaceProbe probe);

// "not enough free space in <dir>: needs about N MB", with the NoSpace payload.
Error not_enough_space(const std::filesystem::path& dir, uint64_t need_bytes);
struct NoSpace {
  uint64_t need_bytes = 0;
};

// Before a decode of about `need_bytes` into `dir`: when the space is short, the kept decode
// (decode_cache.h) is let go first, and the failure comes only if that is not enough.
Result<> make_room_for_decode(const std::filesystem::path& dir, uint64_t need_bytes);

}  // namespace tessaro::render
