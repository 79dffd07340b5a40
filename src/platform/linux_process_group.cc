#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>

#include "base/file.h"
#include "base/text.h"
#include "platform/process_group.h"

namespace tessaro::platform {

namespace {

// The keeper's whole life, after fork: only async-signal-safe calls. It keeps no descriptor
// but its end of the pipe, so it holds open no pipe or socket of ours (a render's input
// pipe held here would never see its end).
[[noreturn]] void keep(int read_end) {
  ::setpgid(0, 0);
  int fd = read_end;
  if (fd != 3) {
    ::dup2(fd, 3);
    fd = 3;
  }
  ::close_range(0, 2, 0);
  ::close_range(4, UINT_MAX, 0);
  char c;
  while (::read(fd, &c, 1) < 0 && errno == EINTR) {
  }
  ::kill(0, SIGKILL);
  ::_exit(0);
}

}  // namespace

Result<std::unique_ptr<ProcessGroup>> ProcessGroup::create() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(sys_error("pipe", "", errno));
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return fail(sys_error("fork", "", e));
  }
  if (pid == 0) keep(fds[0]);
  ::close(fds[0]);
  // Also from here, so the group exists before any member tries to join it.
  ::setpgid(pid, pid);
  std::unique_ptr<ProcessGroup> g(new ProcessGroup());
  g->keeper_ = pid;
  g->pipe_ = fds[1];
  return g;
}

ProcessGroup::~ProcessGroup() { (void)close(); }

Result<> ProcessGroup::check_member(int pid) const {
  if (closed()) return fail("process group is closed");
  pid_t pgid = ::getpgid(pid);
  if (pgid < 0) return fail(sys_error("getpgid", "", errno));
  if (pgid != keeper_) return fail(format("process %d is in group %d", {pid, static_cast<int>(pgid)}));
  return {};
}

Result<> ProcessGroup::close() {
  if (closed()) return {};
  // The keeper is unreaped until below, so the group's id cannot have been reused.
  std::optional<Error> err;
  if (::kill(-keeper_, SIGKILL) != 0 && errno != ESRCH) err = sys_error("kill", "", errno);
  ::close(pipe_);
  pipe_ = -1;
  int st;
  while (::waitpid(keeper_, &st, 0) < 0 && errno == EINTR) {
  }
  keeper_ = -1;
  if (err) return fail(*err);
  return {};
}

}  // namespace tessaro::platform
