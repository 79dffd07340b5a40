#pragma once
// Running child programs: an argument list only (never a shell), output captured whole or
// streamed line by line, standard error always drained on its own thread so a chatty child
// never blocks on a full pipe, and the child killed when its context ends.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/process.h"

namespace tessaro::proc {

struct RunOptions {
  std::optional<std::vector<std::string>> env;  // whole environment; none: inherit
  std::filesystem::path cwd;
  std::optional<std::string> stdin_data;        // written then closed
  bool own_process_group = false;
};

// What a finished command gave: both streams, and an error unless it exited with status 0
// ("exit status N", "signal: killed", "fork/exec <path>: <reason>", or the context's error).
struct CommandResult {
  std::string out;
  std::string err_text;
  std::optional<Error> error;
  bool ok() const { return !error; }
};

CommandResult run(const Ctx& ctx, const std::vector<std::string>& argv, const RunOptions& opts = {});

struct StreamOptions : RunOptions {
  size_t max_line = 1024 * 1024;  // longer lines end the run with an error
};

// Calls on_line for each standard-output line (without the line feed, and without a
// trailing carriage return) as it arrives; standard error is collected whole.
CommandResult run_streaming(const Ctx& ctx, const std::vector<std::string>& argv,
                            const std::function<void(std::string_view)>& on_line,
                            const StreamOptions& opts = {});

}  // namespace tessaro::proc
