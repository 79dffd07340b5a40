/*
 * Turns a filter graph into FFmpeg arguments. A graph below kGraphScriptThreshold characters is
 * passed inline without running anything; a longer one is written to a temporary file, and the
 * installed FFmpeg's full help text then decides which option names that file. The Ctx overload
 * only supplies the call that runs FFmpeg.
 */
#include "render/graph_args.h"

#include "base/text.h"
#include "platform/file.h"
#include "platform/folders.h"

namespace tessaro::render {

Result<GraphArgs> audio_graph_args(const std::string& graph, const FfmpegCall& run_ffmpeg) {
  GraphArgs out;
  if (graph.size() < kGraphScriptThreshold) {
    out.args = {"-filter_complex", graph};
    return out;
  }
  auto file = platform::File::create_temp(platform::temp_dir(), "tessaro-filter-*.txt");
  if (!file) return fail(errorf("create filter graph: %w", {file.error()}));
  // Guarded before the write, so a failure return below deletes the file too.
  out.script = TempFileGuard(file->path());
  std::vector<std::string> problems;
  if (auto w = file->write_all(graph); !w) problems.push_back(w.error().text());
  if (auto c = file->close(); !c) problems.push_back(c.error().text());
  if (!problems.empty()) return fail(errorf("save filter graph: %w", {Error(join(problems, "\n"))}));

  auto help = run_ffmpeg({"-hide_banner", "-h", "full"});
  if (!help.ok()) return fail(errorf("check FFmpeg filter script support: %w", {*help.error}));
  // The trailing space makes the whole option name match, not the beginning of a longer one.
  const bool legacy_option = (help.out + help.err_text).find("-filter_complex_script ") != std::string::npos;
  out.args = {legacy_option ? "-filter_complex_script" : "-/filter_complex", out.script.path().string()};
  return out;
}

Result<GraphArgs> audio_graph_args(const Ctx& ctx, const std::string& graph, const std::filesystem::path& ffmpeg) {
  return audio_graph_args(graph, [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv{ffmpeg.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return proc::run(ctx, argv);
  });
}

}  // namespace tessaro::render
