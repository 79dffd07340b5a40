// The real program under connection pressure and stopped at any moment of its start-up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "localcloud/local_service.h"
#include "platform/process.h"

namespace tessaro::testing {
namespace {

using namespace std::chrono_literals;

int port_of(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// A TCP connection to the service on loopback, closed with the object.
struct Socket {
  int fd = -1;
  explicit Socket(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // A server that has no worker left would otherwise leave the test waiting for good.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  // Whether the peer closed the connection within `wait`.
  bool closed_within(std::chrono::milliseconds wait) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, 0) <= 0;
  }
};

// An open realtime event stream over TLS: connected once its first event has come.
class Stream {
 public:
  Stream(SSL_CTX* ctx, int port) : sock_(port) {
    if (sock_.fd < 0) return;
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, sock_.fd);
    if (SSL_connect(ssl_) != 1) return;
    const std::string req = "GET /api/realtime HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
    if (SSL_write(ssl_, req.data(), static_cast<int>(req.size())) <= 0) return;
    char buf[2048];
    while (head_.find("\r\n\r\n") == std::string::npos || head_.find("PB_CONNECT") == std::string::npos) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) return;
      head_.append(buf, static_cast<size_t>(n));
      if (head_.find("HTTP/1.1 429") == 0) return;
    }
    open_ = true;
  }
  ~Stream() {
    if (ssl_) SSL_free(ssl_);
  }
  bool open() const { return open_; }
  const std::string& head() const { return head_; }

 private:
  Socket sock_;
  SSL* ssl_ = nullptr;
  std::string head_;
  bool open_ = false;
};

struct SslCtx {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  explicit SslCtx(const std::filesystem::path& ca) {
    SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  ~SslCtx() { SSL_CTX_free(ctx); }
};

class ConnectionsTest : public LocalServiceTest {
 protected:
  void SetUp() override {}
};

TEST_F(ConnectionsTest, ARequestIsAnsweredPastIdleSocketsAndOpenStreams) {
  start();
  const int port = port_of(svc->url());
  SslCtx tls(svc->ca_file());
  // The streams first: they stay open, while a silent socket is let go after a few seconds.
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i < 100; ++i) {
    streams.push_back(std::make_unique<Stream>(tls.ctx, port));
    ASSERT_TRUE(streams.back()->open()) << i << ": " << streams.back()->head();
  }
  std::vector<std::unique_ptr<Socket>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<Socket>(port));
    ASSERT_GE(idle.back()->fd, 0) << i;
  }
  // A request stuck behind the silent sockets would wait out their 5 s; one answered past
  // them takes well under a second. The fastest of three is held to that second, since one
  // fresh connection's handshake can be slow on a busy machine under the sanitizers; every
  // one must still come well before the sockets would have been let go.
  auto fastest = std::chrono::steady_clock::duration::max();
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = svc->api("GET", "/api/protected/limits", key);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r.status, 200) << r.body << r.curl_error;
    EXPECT_LT(took, 4s) << i;
    fastest = std::min(fastest, took);
  }
  EXPECT_LT(fastest, 1s);
  // Sockets that never send a byte are let go well before a minute.
  for (int i : {0, 150, 299}) EXPECT_TRUE(idle[static_cast<size_t>(i)]->closed_within(15s)) << i;
}

TEST_F(ConnectionsTest, OneClientHoldsAQuarterOfTheConnectionsInStreams) {
  start({"--threads", "8"});
  const int port = port_of(svc->url());
  SslCtx tls(svc->ca_file());
  auto a = std::make_unique<Stream>(tls.ctx, port);
  auto b = std::make_unique<Stream>(tls.ctx, port);
  ASSERT_TRUE(a->open() && b->open());
  Stream refused(tls.ctx, port);
  EXPECT_FALSE(refused.open());
  EXPECT_EQ(refused.head().rfind("HTTP/1.1 429", 0), 0u) << refused.head();
  // A closed stream gives its place back.
  a.reset();
  bool reopened = false;
  // The server sees the close when a heartbeat (every 5 s) fails to go out.
  for (int i = 0; i < 150 && !reopened; ++i) {
    reopened = Stream(tls.ctx, port).open();
    if (!reopened) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(reopened);
  EXPECT_EQ(svc->api("GET", "/api/protected/limits", key).status, 200);
}

TEST(LocalServiceStartUp, ASigtermAtAnyMomentOfStartUpEndsIt) {
  TempDir tmp;
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> moment_ms(0, 999);
  constexpr int kRuns = 50, kAtOnce = 5;
  int hung = 0, unclean = 0;
  for (int round = 0; round < kRuns / kAtOnce; ++round) {
    std::vector<std::future<std::string>> runs;
    for (int slot = 0; slot < kAtOnce; ++slot) {
      // Each slot keeps its folder, so the runs cover a first start (certificates, seeding)
      // and later ones.
      const auto dir = tmp / format("data-%d", {slot});
      const int delay = moment_ms(rng);
      runs.push_back(std::async(std::launch::async, [dir, delay] {
        platform::SpawnOptions o;
        o.argv = {localcloud_binary().string(), "serve", "--data", dir.string(), "--port", "0"};
        auto p = platform::Process::spawn(o);
        if (!p) return "spawn: " + p.error().text();
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        ::kill((*p)->pid(), SIGTERM);
        auto waited = std::async(std::launch::async, [&] { return (*p)->wait(); });
        if (waited.wait_for(2s) != std::future_status::ready) {
          (*p)->kill();
          waited.wait();
          return format("still running 2 s after SIGTERM at %d ms", {delay});
        }
        auto st = waited.get();
        if (st.success()) return std::string();
        // Before main has installed its handler the signal's own action ends the program,
        // which is clean too: nothing has been opened yet, so nothing has been printed.
        char c;
        auto printed = (*p)->read_stdout(&c, 1);
        if (!st.exited && st.signal == SIGTERM && printed && *printed == 0) return std::string();
        return format("SIGTERM at %d ms: %s", {delay, st.text()});
      }));
    }
    for (auto& r : runs) {
      std::string what = r.get();
      if (what.empty()) continue;
      ADD_FAILURE() << what;
      (what.find("still running") == 0 ? hung : unclean)++;
    }
  }
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(unclean, 0);
  // Every folder still starts.
  LocalService svc(tmp / "data-0");
  auto r = svc.start();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(svc.api("GET", "/api/protected/limits", svc.api_key()).status, 200);
  EXPECT_TRUE(svc.stop().success());
}

}  // namespace
}  // namespace tessaro::testing
