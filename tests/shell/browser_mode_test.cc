// The real `tessaro-editor --browser` under connection pressure and under SIGTERM at random
// moments of its start.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace tessaro::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

fs::path editor_binary() { return build_dir() / "src" / "tessaro-editor"; }

// A started editor in browser mode with a scratch home and no display.
class Editor {
 public:
  Editor() {
    platform::SpawnOptions o;
    o.argv = {editor_binary().string(), "--browser"};
    o.own_process_group = true;
    auto p = platform::Process::spawn(o);
    EXPECT_TRUE(p) << p.error().text();
    if (p) process_ = std::move(*p);
  }
  ~Editor() {
    if (!process_) return;
    process_->kill();
    process_->wait();
    if (drain_.joinable()) drain_.join();
  }

  // Reads standard output up to the line with the address, then keeps draining it so the
  // editor never blocks on a full pipe.
  bool wait_for_url() {
    std::string seen;
    char buf[4096];
    for (;;) {
      auto n = process_->read_stdout(buf, sizeof buf);
      if (!n || *n == 0) return false;
      seen.append(buf, *n);
      auto at = seen.find("http://127.0.0.1:");
      auto end = at == std::string::npos ? at : seen.find('\n', at);
      if (end != std::string::npos) {
        std::string url = seen.substr(at, end - at);
        port_ = std::stoi(url.substr(17));
        token_ = url.substr(url.find("token=") + 6);
        drain_ = std::thread([p = process_.get()] {
          char b[4096];
          for (;;) {
            auto r = p->read_stdout(b, sizeof b);
            if (!r || *r == 0) return;
          }
        });
        return true;
      }
    }
  }

  // Sends SIGTERM and reports whether the editor ended within the limit; one that does not is
  // killed.
  bool terminate_within(std::chrono::milliseconds limit, platform::ExitStatus& status) {
    ::kill(process_->pid(), SIGTERM);
    auto ended = std::async(std::launch::async, [p = process_.get()] { return p->wait(); });
    bool in_time = ended.wait_for(limit) == std::future_status::ready;
    if (!in_time) process_->kill();
    status = ended.get();
    return in_time;
  }

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  platform::Process& process() { return *process_; }

 private:
  std::unique_ptr<platform::Process> process_;
  std::thread drain_;
  int port_ = 0;
  std::string token_;
};

// A connected socket to 127.0.0.1:port, or -1.
int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Sockets {
  std::vector<int> fds;
  ~Sockets() {
    for (int fd : fds) ::close(fd);
  }
};

// Opens an event stream and reads until its first comment, so the server is known to hold it.
// The answer's status line, or "" when none came.
std::string open_stream(int port, const std::string& token, Sockets& keep) {
  int fd = connect_to(port);
  if (fd < 0) return "";
  keep.fds.push_back(fd);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = "GET /bridge/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nX-Tessaro-Token: " + token + "\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return "";
  std::string got;
  char buf[1024];
  while (got.find("\r\n\r\n") == std::string::npos || (got.starts_with("HTTP/1.1 200") && got.find(": connected") == std::string::npos)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.substr(0, got.find("\r\n"));
}

TEST(BrowserMode, NormalRequestAnswersUnderIdleSocketsAndOpenStreams) {
  TempDir home;
  ScopedEnv h("HOME", home.path().string()), d("DISPLAY", std::nullopt), w("WAYLAND_DISPLAY", std::nullopt);
  // A configured address: these starts are about browser mode, not the editor's own service.
  ScopedEnv cloud("TESSARO_CLOUD_URL", "https://127.0.0.1:9");
  Editor editor;
  ASSERT_TRUE(editor.wait_for_url());

  Sockets streams, idle;
  for (int i = 0; i < 100; ++i) ASSERT_EQ(open_stream(editor.port(), editor.token(), streams), "HTTP/1.1 200 OK") << i;
  // Idle sockets last: the server closes a socket that sends nothing after a second, and these
  // must all be open while the request below is made.
  for (int i = 0; i < 300; ++i) {
    int fd = connect_to(editor.port());
    ASSERT_GE(fd, 0) << i;
    idle.fds.push_back(fd);
  }

  httplib::Client c("127.0.0.1", editor.port());
  c.set_connection_timeout(5, 0);
  c.set_read_timeout(5, 0);
  auto began = Clock::now();
  auto r = c.Post("/bridge/call", {{"X-Tessaro-Token", editor.token()}},
                  R"({"callId":"","method":"main.App.GetAppVersion","args":[]})", "application/json");
  auto took = Clock::now() - began;
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_TRUE(parse_json(r->body)->contains("result")) << r->body;
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

  // One client may not hold streams without bound: past the bound the answer is 429 at once.
  std::string status;
  for (int i = 100; i < 400 && (status = open_stream(editor.port(), editor.token(), streams)) == "HTTP/1.1 200 OK"; ++i) {
  }
  EXPECT_EQ(status, "HTTP/1.1 429 Too Many Requests");

  // With hundreds of streams open the stop waits out each connection's 1 s idle limit and joins
  // every worker (about 1.6 s for 200 streams under the sanitizers); it must still end.
  platform::ExitStatus st;
  EXPECT_TRUE(editor.terminate_within(5s, st)) << "did not end within 5 s of SIGTERM with streams open";
  EXPECT_TRUE(st.success()) << st.text();
}

TEST(BrowserMode, SigtermAtAnyMomentOfStartEndsTheEditor) {
  TempDir home;
  ScopedEnv h("HOME", home.path().string()), d("DISPLAY", std::nullopt), w("WAYLAND_DISPLAY", std::nullopt);
  // A configured address: these starts are about browser mode, not the editor's own service.
  ScopedEnv cloud("TESSARO_CLOUD_URL", "https://127.0.0.1:9");
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay_ms(0, 1000);
  constexpr int kStarts = 50, kAtOnce = 5;
  for (int round = 0; round < kStarts / kAtOnce; ++round) {
    std::vector<std::future<std::string>> runs;
    for (int i = 0; i < kAtOnce; ++i) {
      int delay = delay_ms(rng);
      runs.push_back(std::async(std::launch::async, [delay]() -> std::string {
        Editor editor;
        std::thread drain([&] {
          char b[4096];
          for (;;) {
            auto r = editor.process().read_stdout(b, sizeof b);
            if (!r || *r == 0) return;
          }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        platform::ExitStatus st;
        bool in_time = editor.terminate_within(2s, st);
        drain.join();
        if (!in_time) return "SIGTERM after " + std::to_string(delay) + " ms: still running after 2 s";
        // Ended by the signal itself (before its handler is installed) or a clean exit.
        if (!(st.exited ? st.code == 0 : st.signal == SIGTERM))
          return "SIGTERM after " + std::to_string(delay) + " ms: ended with " + st.text();
        return "";
      }));
    }
    for (auto& r : runs) EXPECT_EQ(r.get(), "");
  }
}

}  // namespace
}  // namespace tessaro::testing
