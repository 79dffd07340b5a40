#pragma once
// Audio through the real FFmpeg tools: the length of an uploaded file and its samples in the
// form the recogniser takes.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tessaro::localcloud {

// Seconds, from ffprobe's format duration; an error when the file has none.
Result<double> probe_duration(const Ctx& ctx, const std::filesystem::path& path);

// 16 kHz mono signed 16-bit samples of the whole file.
Result<std::vector<int16_t>> decode_for_speech(const Ctx& ctx, const std::filesystem::path& path);

}  // namespace tessaro::localcloud
