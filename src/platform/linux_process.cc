/*
 * Starts child processes with piped streams, reads and writes those pipes, and reaps the children.
 * Both spawn overloads meet in spawn_with, which forks and learns through a close-on-exec status
 * pipe whether execve succeeded. The resulting Process owns the parent's pipe ends and the pid.
 * wait_checked and kill coordinate through kill_mu_ and reaped_, so that no signal goes to a pid
 * already given up. look_path separately resolves a program name against a search path.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/text.h"
#include "base/file.h"
#include "platform/process.h"

extern char** environ;

namespace tessaro::platform {

std::string ExitStatus::text() const {
  if (exited) return "exit status " + std::to_string(code);
  std::string name = signal == SIGKILL ? "killed" : signal == SIGABRT ? "aborted"
                   : signal == SIGSEGV ? "segmentation fault" : signal == SIGTERM ? "terminated"
                   : signal == SIGINT ? "interrupt" : signal == SIGPIPE ? "broken pipe"
                   : "signal " + std::to_string(signal);
  return "signal: " + name;
}

namespace {
void close_fd(int& fd) {
  // Resetting to -1 makes a second close harmless, so cleanup paths may overlap.
  if (fd >= 0) ::close(fd);
  fd = -1;
}
Result<size_t> read_fd(int fd, char* buf, size_t n) {
  if (fd < 0) return 0;
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return fail(sys_error("read", "", errno));
  }
}
}  // namespace

Result<Pipe> Pipe::create() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(sys_error("pipe", "", errno));
  Pipe p;
  p.read_ = fds[0];
  p.write_ = fds[1];
  return p;
}

Pipe::Pipe(Pipe&& o) noexcept : read_(std::exchange(o.read_, -1)), write_(std::exchange(o.write_, -1)) {}

Pipe& Pipe::operator=(Pipe&& o) noexcept {
  if (this != &o) {
    close_fd(read_);
    close_fd(write_);
    read_ = std::exchange(o.read_, -1);
    write_ = std::exchange(o.write_, -1);
  }
  return *this;
}

Pipe::~Pipe() {
  close_fd(read_);
  close_fd(write_);
}

int Pipe::take_read() { return std::exchange(read_, -1); }
int Pipe::take_write() { return std::exchange(write_, -1); }

Result<std::unique_ptr<Process>> Process::spawn(const SpawnOptions& opts) { return spawn_with(opts, nullptr); }

Result<std::unique_ptr<Process>> Process::spawn(const SpawnOptions& opts, ChildPipes pipes) {
  return spawn_with(opts, &pipes);
}

Result<std::unique_ptr<Process>> Process::spawn_with(const SpawnOptions& opts, ChildPipes* made) {
  // A child that dies while we write its input must give EPIPE, not end this process.
  static const bool sigpipe_ignored = (::signal(SIGPIPE, SIG_IGN), true);
  (void)sigpipe_ignored;
  if (opts.argv.empty()) return fail("fork/exec: no program");
  const std::string& path = opts.argv[0];
  // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
  std::vector<char*> argv;
  for (auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  if (opts.env) {
    for (auto& e : *opts.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }
  std::string cwd = opts.cwd.string();

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, status[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err, status}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  const bool pipe_stdin = opts.pipe_stdin || made != nullptr;
  // Taking all six ends moves their ownership here, so close_all covers them on failure and the
  // Pipe destructors have nothing left to close.
  if (made) {
    out[0] = made->out.take_read();
    out[1] = made->out.take_write();
    err[0] = made->err.take_read();
    err[1] = made->err.take_write();
    in[0] = made->in.take_read();
    in[1] = made->in.take_write();
  }
  if ((!made && ((pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) || ::pipe2(out, O_CLOEXEC) != 0 ||
                 ::pipe2(err, O_CLOEXEC) != 0)) ||
      ::pipe2(status, O_CLOEXEC) != 0) {
    int e = errno;
    close_all();
    return fail(sys_error("fork/exec", path, e));
  }
  if (opts.pipe_bytes > 0) {
    // A refusal (over the system's cap) leaves the default, which still works.
    if (pipe_stdin) (void)::fcntl(in[1], F_SETPIPE_SZ, static_cast<int>(opts.pipe_bytes));
    (void)::fcntl(out[0], F_SETPIPE_SZ, static_cast<int>(opts.pipe_bytes));
  }
  int devnull = -1;
  if (!pipe_stdin) devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    close_all();
    if (devnull >= 0) ::close(devnull);
    return fail(sys_error("fork/exec", path, e));
  }
  if (pid == 0) {
    if (opts.own_process_group) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The death signal covers only a parent that dies after prctl; a changed parent id shows
      // that it died earlier.
      if (::getppid() != parent) ::_exit(127);
    } else if (opts.join_group > 0 && ::setpgid(0, opts.join_group) != 0) {
      // Outside its group the program would outlive us: it must not run at all.
      int e = errno;
      (void)!::write(status[1], &e, sizeof e);
      ::_exit(127);
    }
    int stdin_fd = pipe_stdin ? in[0] : devnull;
    if (stdin_fd >= 0) ::dup2(stdin_fd, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::signal(SIGPIPE, SIG_DFL);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      int e = errno;
      (void)!::write(status[1], &e, sizeof e);
      ::_exit(127);
    }
    ::execve(path.c_str(), argv.data(), env);
    int e = errno;
    (void)!::write(status[1], &e, sizeof e);
    ::_exit(127);
  }
  // The parent must drop its copies of the child's ends: an open out[1] or err[1] would keep the
  // readers from ever seeing the end of the stream, and an open status[1] would block the read
  // below for good.
  if (devnull >= 0) ::close(devnull);
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  close_fd(status[1]);
  int child_errno = 0;
  ssize_t got;
  do got = ::read(status[0], &child_errno, sizeof child_errno);
  while (got < 0 && errno == EINTR);
  close_fd(status[0]);
  // A successful execve closes the child's status end, so the read returns 0. A full int means a
  // step before or in execve failed; the child is then reaped here, since no Process will exist to
  // do it.
  if (got == sizeof child_errno) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    close_all();
    Error e = sys_error("fork/exec", path, child_errno);
    // ENOENT can come from chdir or execve; a missing working folder decides which one to blame.
    if (!cwd.empty() && child_errno == ENOENT && !std::filesystem::exists(cwd))
      e = sys_error("chdir", cwd, child_errno);
    return fail(e);
  }
  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->in_ = in[1];
  p->out_ = out[0];
  p->err_ = err[0];
  p->group_ = opts.own_process_group;
  if (p->group_) ::setpgid(pid, pid);  // also from here, so kill(-pid) works at once
  return p;
}

Process::~Process() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  bool reaped;
  {
    std::lock_guard lock(kill_mu_);
    reaped = reaped_;
  }
  // Killing comes first, since waiting for a child that is still running could block without
  // limit.
  if (!reaped) {
    kill();
    wait();
  }
}

Result<size_t> Process::read_stdout(char* buf, size_t n) { return read_fd(out_, buf, n); }
Result<size_t> Process::read_stderr(char* buf, size_t n) { return read_fd(err_, buf, n); }

Result<> Process::write_stdin(std::string_view data) {
  if (in_ < 0) return fail("write stdin: closed");
  while (!data.empty()) {
    // A write may take only part of the data: of 100 bytes with 60 accepted, the loop goes on with
    // the other 40.
    ssize_t n = ::write(in_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sys_error("write", "|1", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void Process::close_stdin() { close_fd(in_); }

ExitStatus Process::wait() {
  auto r = wait_checked();
  // A failed wait gives the default status, whose exited is false, so success() reports failure.
  return r ? *r : ExitStatus{};
}

Result<ExitStatus> Process::wait_checked() {
  // Held for the whole wait, so a second caller blocks and then gets the stored outcome. kill()
  // takes only kill_mu_, which is free during the long waitid, and so can end a child being waited
  // for.
  std::lock_guard wait_lock(wait_mu_);
  {
    std::lock_guard lock(kill_mu_);
    if (reaped_) {
      if (wait_error_) return fail(*wait_error_);
      return status_;
    }
  }
  // Wait without reaping first, so kill() can never signal a recycled pid.
  siginfo_t info{};
  int rc;
  while ((rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT)) < 0 && errno == EINTR) {
  }
  int wait_errno = rc < 0 ? errno : 0;
  // Reaping and setting reaped_ happen under one lock: kill() either signals a child that still
  // holds its pid or sees the flag and returns.
  std::lock_guard lock(kill_mu_);
  int st = 0;
  if (rc == 0) {
    while ((rc = ::waitpid(pid_, &st, 0)) < 0 && errno == EINTR) {
    }
    if (rc < 0) wait_errno = errno;
  }
  reaped_ = true;
  if (wait_errno != 0) {
    // Whoever reaped it took its status; the pid may already belong to another process.
    wait_error_ = sys_error("wait", "", wait_errno);
    return fail(*wait_error_);
  }
  // Exit code 1 becomes {true, 1, 0}, printed as "exit status 1"; death by SIGKILL becomes {false,
  // -1, SIGKILL}, printed as "signal: killed".
  if (WIFEXITED(st)) status_ = ExitStatus{true, WEXITSTATUS(st), 0};
  else if (WIFSIGNALED(st)) status_ = ExitStatus{false, -1, WTERMSIG(st)};
  return status_;
}

void Process::kill() {
  std::lock_guard lock(kill_mu_);
  if (reaped_) return;
  // A negative pid addresses the process group, so the child's descendants that stayed in it die
  // too.
  if (group_) ::kill(-pid_, SIGKILL);
  else ::kill(pid_, SIGKILL);
}

}  // namespace tessaro::platform

namespace tessaro::platform {

namespace {
bool is_executable_file(const std::filesystem::path& p) {
  std::error_code ec;
  // Folders can pass the X_OK test too, so the regular-file test is needed.
  return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}
}  // namespace

Result<std::filesystem::path> look_path(const std::string& name, const std::string& path_var) {
  if (name.find('/') != std::string::npos) {
    if (is_executable_file(name)) return std::filesystem::path(name);
    return fail(format("exec: %q: executable file not found", {name}));
  }
  // Empty entries mean the working folder. For "/usr/bin::/bin" the colons sit at 8 and 9, so the
  // loop tries /usr/bin, then ".", then /bin, and the first match wins; an empty path_var is one
  // empty entry.
  size_t start = 0;
  for (;;) {
    size_t colon = path_var.find(':', start);
    std::string dir = path_var.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (dir.empty()) dir = ".";
    auto candidate = std::filesystem::path(dir) / name;
    if (is_executable_file(candidate)) {
      std::error_code ec;
      auto abs = std::filesystem::absolute(candidate, ec);
      return ec ? candidate : abs;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return fail(format("exec: %q: executable file not found in $PATH", {name}));
}

int process_id() { return static_cast<int>(::getpid()); }

}  // namespace tessaro::platform
