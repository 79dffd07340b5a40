/*
 * Finds ffmpeg or ffprobe on disk and runs it, with one possible second try. run_with_fallback
 * drives the path: resolve picks a binary by the runner's rule, run_command passes it to run(),
 * and under the editor's rule should_retry_with_system_tool judges from the error and standard
 * error whether the shipped copy failed to start. Failures travel as values, in a Result or in
 * CommandResult::error. The methods are const and remember no earlier lookup, so each run searches
 * for the tool afresh.
 */
#include "proc/tools.h"

#include "base/files.h"
#include "base/text.h"
#include "platform/env.h"
#include "platform/folders.h"

namespace tessaro::proc {

namespace fs = std::filesystem;

std::string install_hint(const std::string& tool) {
  // Both tools come in Debian's ffmpeg package.
  (void)tool;
  return "sudo apt install ffmpeg";
}

// An empty, absolute or already dotted path comes back unchanged: "-live.mp3" becomes
// "./-live.mp3", while "../a.mp3" stays as it is.
std::string tool_file_arg(const fs::path& path) {
  std::string text = path.string();
  if (text.empty() || path.is_absolute() || text.starts_with("./") || text.starts_with("../")) return text;
  return "./" + text;
}

ToolRunner ToolRunner::editor(LogFn log) {
  ToolRunner r;
  r.rule = ToolRule::Editor;
  r.log = std::move(log);
  return r;
}

ToolRunner ToolRunner::core() {
  ToolRunner r;
  r.rule = ToolRule::Core;
  return r;
}

void ToolRunner::note(std::string_view line) const {
  if (log) log(line);
}

Result<fs::path> ToolRunner::look_path(const std::string& name) const {
  // A search_path that is set wins even when it is empty; an unset PATH is searched as an empty
  // string.
  std::string path_var = search_path ? *search_path : platform::getenv_opt("PATH").value_or("");
  return platform::look_path(name, path_var);
}

Result<fs::path> ToolRunner::bundled_path(const std::string& name) const {
  fs::path dir;
  if (exe_dir) {
    dir = *exe_dir;
  } else {
    auto exe = platform::executable_path();
    if (!exe) return fail(exe.error());
    dir = exe->parent_path();
  }
  fs::path p = dir / (name + platform::exe_suffix());
  if (!path_exists(p)) return fail(format("%s not found at %s", {name, p.string()}));
  return p;
}

Result<fs::path> ToolRunner::resolve(const std::string& name) const {
  if (rule == ToolRule::Core) {
    if (name == "ffmpeg") {
      // A value that is blank, names nothing on disk or names a directory is passed over without
      // an error, and the search goes on with PATH.
      std::string env(trim(platform::getenv_opt("FFMPEG_PATH").value_or("")));
      std::error_code ec;
      if (!env.empty() && fs::exists(env, ec) && !fs::is_directory(env, ec)) return fs::path(env);
    }
    if (auto p = look_path(name)) return p;
    for (const char* dir : {"/opt/homebrew/bin/", "/usr/local/bin/", "/opt/local/bin/"}) {
      fs::path p = std::string(dir) + name;
      // With an error_code, a failing check counts as not found instead of throwing out of the
      // search.
      std::error_code ec;
      if (fs::exists(p, ec) && !fs::is_directory(p, ec)) return p;
    }
    return fail(format("%s not found. Please install it: %s", {name, install_hint(name)}));
  }
  note(format("[tool] resolving path for %s", {name}));
  if (auto p = bundled_path(name)) {
    note(format("[tool] resolved %s to bundled path %s", {name, p->string()}));
    return p;
  }
  if (auto p = look_path(name)) {
    note(format("[tool] resolved %s to system path %s", {name, p->string()}));
    return p;
  }
  Error e = errorf(
      "%s not found. Please reinstall the app (bundled %s missing) or install it systematically:\n%s",
      {name, name, install_hint(name)});
  note(format("[tool] resolve failed: %v", {e}));
  return fail(e);
}

CommandResult ToolRunner::run_command(const Ctx& ctx, const fs::path& path,
                                      const std::vector<std::string>& args) const {
  std::vector<std::string> argv{path.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(ctx, argv);
}

bool ToolRunner::should_retry_with_system_tool(const std::string& name, const fs::path& used,
                                               const std::optional<Error>& error,
                                               const std::string& stderr_text) const {
  if (!error) return false;
  auto bundled = bundled_path(name);
  // Only a failure of the shipped copy can lead to a retry. The comparison is on the text of the
  // paths, so "a/./ffmpeg" equals "a/ffmpeg", but symbolic links are not followed.
  if (!bundled || bundled->lexically_normal() != used.lexically_normal()) return false;
  auto system = look_path(name);
  // When PATH leads back to the same binary, a second run would only repeat the failure.
  if (!system || system->lexically_normal() == used.lexically_normal()) return false;
  // The sign of a failed start may be in either text, so both are searched; the markers below must
  // stay in lower case to match.
  std::string text = to_lower(error->text() + "\n" + stderr_text);
  // These tell a binary that could not start from one that ran and refused its input: "fork/exec
  // /app/ffmpeg: exec format error" matches, a plain "exit status 1" does not.
  for (const char* marker : {"library not loaded", "dyld", "image not found", "exec format error",
                             "bad cpu type in executable", "not a valid win32 application",
                             "signal: abort trap"}) {
    if (text.find(marker) != std::string::npos) return true;
  }
  return false;
}

CommandResult ToolRunner::run_with_fallback(const Ctx& ctx, const std::string& name,
                                            const std::vector<std::string>& args) const {
  auto path = resolve(name);
  if (!path) {
    note(format("[tool] cannot run %s: %v", {name, path.error()}));
    // A tool that was not found looks to the caller like a failed run, with both streams empty.
    CommandResult r;
    r.error = path.error();
    return r;
  }
  note(format("[tool] running command: %s %s", {path->string(), join(args, " ")}));
  CommandResult first = run_command(ctx, *path, args);
  if (first.ok()) {
    note(format("[tool] command completed: %s", {name}));
    return first;
  }
  note(format("[tool] command failed: %s: %v; stderr=%s", {name, *first.error, first.err_text}));
  if (rule != ToolRule::Editor || !should_retry_with_system_tool(name, *path, first.error, first.err_text))
    return first;
  auto system = look_path(name);
  if (!system) return first;
  note(format("[tool] bundled %s failed to launch from %s, retrying with system binary at %s",
              {name, path->string(), system->string()}));
  // From here the second result is returned even if it failed; the first error survives only in
  // the log.
  CommandResult second = run_command(ctx, *system, args);
  if (!second.ok())
    note(format("[tool] fallback command failed: %s: %v; stderr=%s", {name, *second.error, second.err_text}));
  return second;
}

}  // namespace tessaro::proc
