/*
 * Holds at most one decoded song for the whole process, in a slot guarded by a mutex.
 * remember_decode fills the slot if the song passes its tests, cached_decode hands out copies that
 * share the sample file, and forget_decodes empties it. A render holding such a copy keeps its
 * samples after the slot has moved on.
 */
#include "render/decode_cache.h"

#include <memory>
#include <mutex>

#include "render/dsp.h"
#include "render/temp_space.h"

namespace tessaro::render {

namespace fs = std::filesystem;

namespace {

struct Kept {
  SourceIdentity id;
  Decoded song;
  bool with_tempo = false;
};

std::mutex mu;
std::unique_ptr<Kept> kept;

}  // namespace

std::optional<Decoded> cached_decode(const fs::path& path, bool with_tempo) {
  auto id = source_identity(path);
  if (!id) return std::nullopt;
  return cached_decode(*id, with_tempo);
}

std::optional<Decoded> cached_decode(const SourceIdentity& id, bool with_tempo) {
  std::lock_guard lock(mu);
  if (!kept || !(kept->id == id) || (with_tempo && !kept->with_tempo)) return std::nullopt;
  // The analysis is copied, so dropping the tempo below leaves the kept one whole for a later
  // caller that wants it.
  Decoded song{kept->song.samples, kept->song.analysis};
  // Exactly what a decode without the estimate would have given.
  if (!with_tempo && song.analysis) song.analysis->tempo.reset();
  return song;
}

void remember_decode(const fs::path& path, const SourceIdentity& read, const Decoded& song, bool with_tempo) {
  auto id = source_identity(path);
  std::unique_ptr<Kept> old;
  {
    std::lock_guard lock(mu);
    // The slot is emptied before the tests, so a song that is refused still drives out the old
    // one.
    old = std::move(kept);
    const bool short_enough =
        static_cast<double>(song.samples->frames()) <= kMaxCachedSeconds * static_cast<double>(kSampleRate);
    // The old song's space is counted as free: it goes whatever happens here.
    const uint64_t bytes = decoded_bytes(static_cast<double>(song.samples->frames()) / kSampleRate);
    const uint64_t old_bytes = old ? decoded_bytes(static_cast<double>(old->song.samples->frames()) / kSampleRate) : 0;
    const auto free = free_space(song.samples->dir());
    // When the free space cannot be learned, the song counts as fitting.
    const bool room_left = !free || *free + old_bytes >= bytes + kSpaceReserve;
    if (id && *id == read && song.analysis && short_enough && room_left) {
      song.samples->forget_name();
      kept = std::make_unique<Kept>(Kept{*id, Decoded{song.samples, song.analysis}, with_tempo});
    }
  }
  // A song let go may give back its file here: outside the lock.
  old.reset();
}

bool forget_decodes() {
  // Declared outside the locked block, so the song is released after the mutex.
  std::unique_ptr<Kept> old;
  {
    std::lock_guard lock(mu);
    old = std::move(kept);
  }
  return old != nullptr;
}

}  // namespace tessaro::render
