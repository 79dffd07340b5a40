/*
 * Lets a later launch pass its paths to the editor already running, over a Unix stream socket. The
 * client side connects, sends one JSON line and waits for the answer; the server side takes one
 * connection at a time on its own thread, reads the line, runs the callback and then answers. Both
 * sides share the helpers for addressing, timeouts and line transfer. The server thread sleeps in
 * poll on the listener and on a pipe, and the destructor writes to that pipe and joins the thread
 * before it closes what the thread uses.
 */
#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/byte_text.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/env.h"

namespace tessaro::shell {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxMessage = 256 * 1024;

// Owns one descriptor and closes it on destruction; -1 means none. Declaring the moves removes the
// copies, which would close the same number twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool fill_address(const fs::path& socket, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string s = socket.string();
  // The path must leave one byte for the terminating zero that memset put there; on Linux sun_path
  // has 108 bytes, so 107 is the longest path accepted.
  if (s.empty() || s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.data(), s.size());
  return true;
}

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

void set_timeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE, which
    // by default ends the process. A send may take only part of the data, so the rest goes round
    // again.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// One line, without its line break; nothing when the peer ends, stalls or sends too much.
std::optional<std::string> read_line(int fd) {
  std::string got;
  char buf[4096];
  // The limit is tested before each recv, so up to 262144 + 4096 bytes can be held, and a line
  // break in that last chunk still counts.
  while (got.size() <= kMaxMessage) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got.append(buf, static_cast<size_t>(n));
    if (auto nl = got.find('\n'); nl != std::string::npos) return got.substr(0, nl);
  }
  return std::nullopt;
}

Fd connect_to(const fs::path& socket) {
  sockaddr_un addr;
  if (!fill_address(socket, addr)) return Fd();
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) return Fd();
  if (::connect(fd.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Fd();
  return fd;
}

}  // namespace

fs::path instance_socket_path() {
  auto dir = platform::getenv_opt("XDG_RUNTIME_DIR");
  if (!dir || dir->empty() || !fs::path(*dir).is_absolute()) return {};
  return fs::path(*dir) / "tessaro-editor.sock";
}

bool hand_to_running_instance(const fs::path& socket, const std::vector<std::string>& paths) {
  Fd fd = connect_to(socket);
  if (fd.fd < 0 || !same_user(fd.fd)) return false;
  // The running editor answers once its page is up; a cold start takes a while.
  set_timeout(fd.fd, 30);
  json list = json::array();
  // In the text form of byte strings, which the page hands back to the backend unchanged.
  for (const auto& p : paths) list.push_back(bytes_to_text(p));
  if (!send_all(fd.fd, list.dump() + "\n")) return false;
  auto answer = read_line(fd.fd);
  return answer && *answer == "ok";
}

struct InstanceServer::Impl {
  Fd listener;
  int wake[2] = {-1, -1};
  fs::path path;
  OnOpen on_open;
  std::thread thread;

  void serve() {
    for (;;) {
      pollfd fds[2] = {{listener.fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the listener, so a stop request wins over a waiting connection.
      if (fds[1].revents) return;
      Fd conn(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.fd < 0) continue;
      if (!same_user(conn.fd)) continue;
      // One thread serves the clients in turn, so a peer that stalls holds up the next ones; each
      // recv or send gives up after 5 seconds.
      set_timeout(conn.fd, 5);
      auto line = read_line(conn.fd);
      if (!line) continue;
      auto parsed = parse_json(*line);
      if (!parsed || !parsed->is_array()) continue;
      std::vector<std::string> paths;
      for (const auto& p : *parsed)
        if (p.is_string()) paths.push_back(p.get<std::string>());
      // The answer follows the callback, so the launching process hears "ok" only after on_open
      // has returned. Entries that are not strings have been dropped, and the list may be empty.
      on_open(std::move(paths));
      (void)send_all(conn.fd, "ok\n");
    }
  }
};

InstanceServer::InstanceServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

InstanceServer::~InstanceServer() {
  char b = 1;
  (void)!::write(impl_->wake[1], &b, 1);
  if (impl_->thread.joinable()) impl_->thread.join();
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
  std::error_code ec;
  fs::remove(impl_->path, ec);
}

Result<std::unique_ptr<InstanceServer>> InstanceServer::listen(const fs::path& socket, OnOpen on_open) {
  sockaddr_un addr;
  if (!fill_address(socket, addr)) return fail(format("no usable socket path %q", {socket.string()}));
  if (Fd other = connect_to(socket); other.fd >= 0) return fail("another editor is running");
  auto impl = std::make_unique<Impl>();
  impl->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (impl->listener.fd < 0) return fail(format("socket: %s", {std::strerror(errno)}));
  // Nothing answered: a file left by an editor that crashed.
  std::error_code ec;
  fs::remove(socket, ec);
  if (::bind(impl->listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl->listener.fd, 16) != 0)
    return fail(format("listen on %s: %s", {socket.string(), std::strerror(errno)}));
  ::chmod(socket.c_str(), 0600);
  if (::pipe2(impl->wake, O_CLOEXEC) != 0) {
    fs::remove(socket, ec);
    return fail(format("pipe: %s", {std::strerror(errno)}));
  }
  impl->path = socket;
  impl->on_open = std::move(on_open);
  // The thread keeps a plain pointer, because Impl stays at its heap address when the unique_ptr
  // moves. The callback is set before the thread starts, as a connection may need it at once.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->serve(); });
  return std::unique_ptr<InstanceServer>(new InstanceServer(std::move(impl)));
}

}  // namespace tessaro::shell
