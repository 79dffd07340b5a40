#pragma once
// The last replacement sound a render decoded, kept for the next render that plays the same
// unchanged file: an editing session exports again and again with one scratch or custom
// sound, and its decode would be a third FFmpeg start-up per render.
#include <filesystem>
#include <optional>

#include "effects/levels.h"
#include "render/replacements.h"

namespace tessaro::render {

struct DecodedSound {
  SoundFrames frames;
  effects::SourceLevels levels;
};

// The sound as decoded before, when the file at `path` still has the same size and time.
std::optional<DecodedSound> cached_sound(const std::filesystem::path& path);
// Keeps the sound decoded from `path` (short sounds only), replacing any other.
void remember_sound(const std::filesystem::path& path, const DecodedSound& sound);

}  // namespace tessaro::render
