#pragma once
// Finding and running ffmpeg/ffprobe. Two rules share one implementation:
// - the editor's: the copy shipped beside the executable, then PATH; every step logged; a
//   shipped copy that cannot start is retried once with the PATH copy;
// - the core library's: $FFMPEG_PATH (ffmpeg only), PATH, then three fixed folders; silent;
//   never retried.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log_fn.h"
#include "proc/subprocess.h"

namespace tessaro::proc {

enum class ToolRule { Editor, Core };

class ToolRunner {
 public:
  // The editor's runner logs to the sink it is given (the editor log, which lives above this
  // layer); the core's logs nothing.
  static ToolRunner editor(LogFn log);
  static ToolRunner core();

  Result<std::filesystem::path> resolve(const std::string& name) const;
  CommandResult run_command(const Ctx& ctx, const std::filesystem::path& path,
                            const std::vector<std::string>& args) const;
  CommandResult run_with_fallback(const Ctx& ctx, const std::string& name,
                                  const std::vector<std::string>& args) const;
  bool should_retry_with_system_tool(const std::string& name, const std::filesystem::path& used,
                                     const std::optional<Error>& error,
                                     const std::string& stderr_text) const;
  // The copy on the search path, ignoring any shipped copy.
  Result<std::filesystem::path> system_path(const std::string& name) const { return look_path(name); }
  // <folder of the executable>/<name> (plus the platform's suffix), or "%s not found at %s".
  Result<std::filesystem::path> bundled_path(const std::string& name) const;

  ToolRule rule = ToolRule::Editor;
  LogFn log;  // empty: silent
  // Seams for tests; by default the running executable's folder and $PATH.
  std::optional<std::filesystem::path> exe_dir;
  std::optional<std::string> search_path;

 private:
  Result<std::filesystem::path> look_path(const std::string& name) const;
  void note(std::string_view line) const;
};

// A file path as ffmpeg and ffprobe must be given it. Both read an argument beginning with "-"
// as an option and one whose leading letters end in ":" as a protocol ("Intro: Song.mp3"), so
// a relative path gets "./" in front; the file named is the same, and what the user typed is
// still what we report.
std::string tool_file_arg(const std::filesystem::path& path);

// The platform's install hint for a tool ("sudo apt install ffmpeg" here).
std::string install_hint(const std::string& tool);

}  // namespace tessaro::proc
