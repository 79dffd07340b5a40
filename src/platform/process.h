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
  // Joins this existing group (a ProcessGroup's id) before the program starts; the start
  // fails when it cannot. The group's keeper, not this child, ties it to our lifetime.
  int join_group = 0;
};

// One pipe whose ends close with it unless handed on.
class Pipe {
 public:
  // Fails with "pipe: <reason>".
  static Result<Pipe> create();
  Pipe() = default;
  Pipe(Pipe&& o) noexcept;
  Pipe& operator=(Pipe&& o) noexcept;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe();
  int take_read();
  int take_write();

 private:
  int read_ = -1, write_ = -1;
};

// A child's standard-output, standard-error and standard-input pipes, made ahead of its start
// so that a caller can prepare them (and fail) before the start itself.
struct ChildPipes {
  Pipe out, err, in;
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
  // The same with pipes made beforehand (standard input is piped); they are closed on failure.
  static Result<std::unique_ptr<Process>> spawn(const SpawnOptions& opts, ChildPipes pipes);
  ~Process();

  int pid() const { return pid_; }
  // Read some bytes of standard output / error; 0 at the end of the stream.
  Result<size_t> read_stdout(char* buf, size_t n);
  Result<size_t> read_stderr(char* buf, size_t n);
  Result<> write_stdin(std::string_view data);
  void close_stdin();
  // Waits for the child to end (once; later calls return the same status).
  ExitStatus wait();
  // The same, failing ("wait: no child processes") when the child cannot be waited for, for
  // instance because something else reaped it; it is not signalled after that.
  Result<ExitStatus> wait_checked();
  // SIGKILL to the child, or to its whole group when it has one. Safe after it ended.
  void kill();

 private:
  Process() = default;
  static Result<std::unique_ptr<Process>> spawn_with(const SpawnOptions& opts, ChildPipes* made);
  int pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool group_ = false;
  bool reaped_ = false;  // guarded by kill_mu_
  ExitStatus status_;
  std::optional<Error> wait_error_;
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
