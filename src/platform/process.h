#pragma once
// A started child process with piped standard streams. The argument list goes to the program
// as is; no shell ever sees it.
#include <filesystem>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tessaro::platform {

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is the program path
  // Whole environment as NAME=VALUE; none: inherit ours.
  std::optional<std::vector<std::string>> env;
  std::filesystem::path cwd;
  bool pipe_stdin = false;
  // The capacity of the stdin and stdout pipes; 0: the system's default (64 KiB). A larger
  // pipe lets the faster side run further ahead, so a short pause of one side does not
  // stall the other. Best effort: the system may cap it.
  size_t pipe_bytes = 0;
  // Own process group, ended with the group; the child also dies when this process dies.
  bool own_process_group = false;
};

struct ExitStatus {
  bool exited = false;  // normal exit (else: signal)
  int code = 0;
  int signal = 0;
  bool success() const { return exited && code == 0; }
  // "exit status 1" / "signal: killed"
  std::string text() const;
};

class Process {
 public:
  // Fails with "fork/exec <path>: <reason>" when the program cannot be started.
  static Result<std::unique_ptr<Process>> spawn(const SpawnOptions& opts);
  ~Process();

  int pid() const { return pid_; }
  // Read some bytes of standard output / error; 0 at the end of the stream.
  Result<size_t> read_stdout(char* buf, size_t n);
  Result<size_t> read_stderr(char* buf, size_t n);
  Result<> write_stdin(std::string_view data);
  void close_stdin();
  // Waits for the child to end (once; later calls return the same status).
  ExitStatus wait();
  // SIGKILL to the child, or to its whole group when it has one. Safe after it ended.
  void kill();

 private:
  Process() = default;
  int pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool group_ = false;
  bool reaped_ = false;  // guarded by kill_mu_
  ExitStatus status_;
  std::mutex wait_mu_;
  std::mutex kill_mu_;
};

}  // namespace tessaro::platform

namespace tessaro::platform {
// The executable `name` on the search path `path_var` (a PATH-style list); a name holding a
// separator is checked as it is.
Result<std::filesystem::path> look_path(const std::string& name, const std::string& path_var);
// This process's id.
int process_id();
}  // namespace tessaro::platform
