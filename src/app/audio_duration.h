#pragma once
#include <filesystem>

#include "proc/tools.h"

namespace tessaro::app {

// The source's length as the editor's renders measure it (ffprobe's format duration), 0 when
// unknown.
double render_duration(const proc::ToolRunner& tools, const std::filesystem::path& path);

}  // namespace tessaro::app
