/*
 * Holds one decoded sound for the whole process under a mutex, matched by the identity of its file
 * rather than its path.
 */
#include "render/sound_cache.h"

#include <mutex>

#include "render/source_identity.h"

namespace tessaro::render {

namespace fs = std::filesystem;

namespace {

// A minute of stereo float frames at 44.1 kHz: about 21 MB.
constexpr size_t kMaxCachedFloats = 2 * 44100 * 60;

std::mutex mu;
std::optional<SourceIdentity> kept_id;
std::optional<DecodedSound> kept;

}  // namespace

std::optional<DecodedSound> cached_sound(const fs::path& path) {
  auto id = source_identity(path);
  std::lock_guard lock(mu);
  if (!id || !kept_id || !(*kept_id == *id)) return std::nullopt;
  return kept;
}

void remember_sound(const fs::path& path, const DecodedSound& sound) {
  auto id = source_identity(path);
  std::lock_guard lock(mu);
  // Cleared before the checks, so a sound that is too long or whose file cannot be looked at
  // leaves nothing kept.
  kept_id.reset();
  kept.reset();
  if (!id || !sound.frames || sound.frames->size() > kMaxCachedFloats) return;
  kept_id = id;
  kept = sound;
}

}  // namespace tessaro::render
