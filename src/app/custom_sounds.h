#pragma once
// The custom sound library's files (the bound methods are App's).
#include <filesystem>
#include <string>

#include "app/records.h"
#include "base/error.h"
#include "proc/tools.h"

namespace tessaro::app {

// <config>/TessaroEditor/sounds, created (0700) at every look-up.
Result<std::filesystem::path> custom_sounds_dir();
// The clip's WAV for a 64-hex-digit ID (either case), or "invalid sound ID".
Result<std::filesystem::path> custom_sound_path(const std::string& id);
// Converts source to 16-bit 44.1 kHz stereo WAV of at most 10 s and stores its description.
Result<CustomSound> import_custom_sound(const proc::ToolRunner& tools, const std::filesystem::path& source);

}  // namespace tessaro::app
