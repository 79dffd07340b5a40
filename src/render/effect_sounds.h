#pragma once
// The embedded effect sounds, put on disk where FFmpeg can read them.
#include <filesystem>
#include <string>

#include "base/error.h"

namespace tessaro::render {

// The editor's extracted copy: <cache>/quillet-editor/assets/<name>. An existing copy is
// returned as it is and never rewritten.
Result<std::filesystem::path> ensure_embedded_effect_audio_on_disk(const std::string& name);

// The editor's scratch sound: assets/scratch.mp3 in the working folder, then beside the
// executable, then the extracted embedded copy. Prints "[scratch] ..." lines to stdout.
Result<std::filesystem::path> resolve_scratch_asset();

// The core library's scratch sound: <home>/.tessaro/assets/scratch.mp3.
Result<std::filesystem::path> ensure_scratch_asset();

}  // namespace tessaro::render
