// The real program under connection pressure and stopped at any moment of its start-up.
#include <arpa/inet.h>
#include <fcntl.h>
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

#include "base/crypto.h"
#include "base/json.h"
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

// The resident memory of a process, in MiB, from /proc.
long rss_mib(int pid) {
  std::string status = read_text(format("/proc/%d/status", {pid}));
  auto at = status.find("VmRSS:");
  if (at == std::string::npos) return -1;
  return std::stol(status.substr(at + 6)) / 1024;
}

// One request over TLS whose body is sent only while the server has not answered: the answer
// and how much of the body went out before it came.
struct BodyRun {
  std::string answer;
  uint64_t sent = 0;
  long peak_rss_mib = 0;
};

BodyRun send_body(SSL_CTX* ctx, int port, int service_pid, const std::string& head, uint64_t body_bytes, bool chunked) {
  BodyRun run;
  Socket sock(port);
  if (sock.fd < 0) return run;
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, sock.fd);
  if (SSL_connect(ssl) != 1) {
    SSL_free(ssl);
    return run;
  }
  SSL_write(ssl, head.data(), static_cast<int>(head.size()));
  const std::string block(64 * 1024, 'x');
  const std::string chunk = format("%x\r\n", {block.size()}) + block + "\r\n";
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{sock.fd, static_cast<short>(POLLIN | (run.sent < body_bytes ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 1000) <= 0 && SSL_pending(ssl) == 0) continue;
    if ((p.revents & POLLIN) || SSL_pending(ssl) > 0) {
      // What is readable may be only the server's session tickets: a blocking read would then
      // wait for an answer while the body stops, and the server would time the request out.
      const int flags = ::fcntl(sock.fd, F_GETFL);
      ::fcntl(sock.fd, F_SETFL, flags | O_NONBLOCK);
      const int n = SSL_read(ssl, buf, sizeof buf);
      const int why = n <= 0 ? SSL_get_error(ssl, n) : SSL_ERROR_NONE;
      ::fcntl(sock.fd, F_SETFL, flags);
      if (n > 0) {
        run.answer.append(buf, static_cast<size_t>(n));
        // Every answer here is a JSON object: whole once its closing brace has come.
        if (auto end = run.answer.find("\r\n\r\n"); end != std::string::npos && run.answer.back() == '}') break;
        continue;
      }
      if (why != SSL_ERROR_WANT_READ) break;
    }
    if (p.revents & POLLOUT) {
      const std::string& piece = chunked ? chunk : block;
      if (SSL_write(ssl, piece.data(), static_cast<int>(piece.size())) <= 0) break;
      run.sent += block.size();
      if (chunked && run.sent >= body_bytes) SSL_write(ssl, "0\r\n\r\n", 5);
      if (run.sent % (16 << 20) == 0) run.peak_rss_mib = std::max(run.peak_rss_mib, rss_mib(service_pid));
    }
  }
  run.peak_rss_mib = std::max(run.peak_rss_mib, rss_mib(service_pid));
  SSL_free(ssl);
  return run;
}

TEST_F(ConnectionsTest, AnOversizedBodyIsRefusedBeforeItIsRead) {
  start();
  const int port = port_of(svc->url());
  SslCtx tls(svc->ca_file());
  const long rss_before = rss_mib(svc->pid());
  ASSERT_GT(rss_before, 0);
  constexpr uint64_t kHuge = uint64_t{600} << 20;
  const std::string api = "Host: 127.0.0.1\r\nX-API-Key: " + key + "\r\nContent-Type: application/json\r\n";

  // A claimed length over the route's cap is answered at once, with nothing of the body sent.
  for (const std::string route : {"/api/protected/transcribe/prepare", "/api/ai/v1/chat/completions",
                                  "/api/collections/feedback/records"}) {
    SCOPED_TRACE(route);
    const auto t0 = std::chrono::steady_clock::now();
    auto run = send_body(tls.ctx, port, svc->pid(),
                         "POST " + route + " HTTP/1.1\r\n" + api + format("Content-Length: %d\r\n\r\n", {kHuge}), 0, false);
    EXPECT_EQ(run.answer.rfind("HTTP/1.1 413", 0), 0u) << run.answer;
    EXPECT_NE(run.answer.find("Connection: close"), std::string::npos) << run.answer;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  }

  // A chunked body has no length to judge: it is cut off at the cap while it arrives, so of
  // 600 MB streamed only the first few go out and the service's memory stays where it was.
  auto chunked = send_body(tls.ctx, port, svc->pid(),
                           "POST /api/protected/transcribe/prepare HTTP/1.1\r\n" + api + "Transfer-Encoding: chunked\r\n\r\n",
                           kHuge, true);
  EXPECT_EQ(chunked.answer.rfind("HTTP/1.1 413", 0), 0u) << chunked.answer;
  EXPECT_LT(chunked.sent, uint64_t{64} << 20);
  EXPECT_LT(chunked.peak_rss_mib - rss_before, 100) << rss_before << " MiB before";

  // A signed upload takes no more than the size it was prepared with.
  const std::string bytes(1000, 'a');
  json prep = {{"fileName", "song.mp3"}, {"contentType", "audio/mpeg"}, {"sizeBytes", bytes.size()},
               {"file_hash", hex_encode(sha256(bytes))}, {"waitForCapacity", true}};
  auto p = svc->api("POST", "/api/protected/transcribe/prepare", key, prep);
  ASSERT_EQ(p.status, 200) << p.body;
  const std::string url = p.json_body().value("uploadUrl", "");
  const std::string path = url.substr(url.find('/', std::string("https://").size()));
  auto put = send_body(tls.ctx, port, svc->pid(),
                       "PUT " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: audio/mpeg\r\nTransfer-Encoding: chunked\r\n\r\n",
                       kHuge, true);
  EXPECT_EQ(put.answer.rfind("HTTP/1.1 400", 0), 0u) << put.answer;
  EXPECT_LT(put.sent, uint64_t{64} << 20);
  // The file of the prepared size still goes up, and bodies under a cap are served as before.
  EXPECT_EQ(svc->put(url, "audio/mpeg", bytes).status, 200);
  EXPECT_LT(rss_mib(svc->pid()) - rss_before, 100);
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
