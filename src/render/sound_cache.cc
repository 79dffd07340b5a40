#include "render/sound_cache.h"

#include <mutex>
#include <system_error>

namespace tessaro::render {

namespace fs = std::filesystem;

namespace {

// A minute of stereo float frames at 44.1 kHz: about 21 MB.
constexpr size_t kMaxCachedFloats = 2 * 44100 * 60;

struct Identity {
  fs::path path;
  uintmax_t size = 0;
  fs::file_time_type time;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity_of(const fs::path& path) {
  std::error_code ec;
  Identity id{fs::absolute(path, ec), 0, {}};
  if (ec) return std::nullopt;
  id.size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  id.time = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return id;
}

std::mutex mu;
std::optional<Identity> kept_id;
std::optional<DecodedSound> kept;

}  // namespace

std::optional<DecodedSound> cached_sound(const fs::path& path) {
  auto id = identity_of(path);
  std::lock_guard lock(mu);
  if (!id || !kept_id || !(*kept_id == *id)) return std::nullopt;
  return kept;
}

void remember_sound(const fs::path& path, const DecodedSound& sound) {
  auto id = identity_of(path);
  std::lock_guard lock(mu);
  kept_id.reset();
  kept.reset();
  if (!id || !sound.frames || sound.frames->size() > kMaxCachedFloats) return;
  kept_id = id;
  kept = sound;
}

}  // namespace tessaro::render
