#pragma once
// How a filter graph reaches FFmpeg: short graphs on the command line, long ones through a
// script file, away from command-line length limits. Every render uses this.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "proc/subprocess.h"

namespace tessaro::render {

// From this many characters the graph goes through a script file.
inline constexpr size_t kGraphScriptThreshold = 12000;

struct GraphArgs {
  std::vector<std::string> args;
  // The script file, if one was written; deleted when this goes away, so keep it alive until
  // FFmpeg has finished.
  TempFileGuard script;
};

// Runs the installed FFmpeg with the given arguments.
using FfmpegCall = std::function<proc::CommandResult(const std::vector<std::string>&)>;

// "-filter_complex" and the text, or the script-file option the installed FFmpeg knows
// ("-filter_complex_script", else the newer "-/filter_complex") and the file.
Result<GraphArgs> audio_graph_args(const std::string& graph, const FfmpegCall& run_ffmpeg);
Result<GraphArgs> audio_graph_args(const Ctx& ctx, const std::string& graph, const std::filesystem::path& ffmpeg);

}  // namespace tessaro::render
