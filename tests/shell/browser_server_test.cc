// Browser mode over real HTTP on loopback: the token, Host and Origin checks, calls by id and
// by name, rejections, cancellation and Server-Sent Events.
#include "shell/browser_server.h"

#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "app/app.h"
#include "base/embedded.h"
#include "platform/folders.h"
#include "shell/assets.h"
#include "shell/test_methods.h"
#include "base/text.h"
#include "support/test_support.h"

namespace tessaro::testing {
namespace {

class BrowserServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app.bind(table);
    tests.bind(table);
    shell::BrowserServer::Options opts;
    opts.runtime = {"https://cloud.example:8443", "https://releases.example", ""};
    auto s = shell::BrowserServer::start(table, opts);
    ASSERT_TRUE(s) << s.error().text();
    server = *s;
    app.attach_shell(server);
  }
  void TearDown() override {
    if (server) server->stop();
    app.attach_shell(nullptr);
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", server->port());
    c.set_read_timeout(20, 0);
    return c;
  }
  httplib::Headers with_token() { return {{"X-Tessaro-Token", server->token()}}; }
  httplib::Result post(const std::string& path, const json& body, httplib::Headers h) {
    return client().Post(path, h, body.dump(), "application/json");
  }
  json call(const json& method, const json& args, const std::string& call_id = "") {
    auto r = post("/bridge/call", {{"callId", call_id}, {"method", method}, {"args", args}}, with_token());
    EXPECT_TRUE(r);
    if (!r) return nullptr;
    EXPECT_EQ(r->status, 200) << r->body;
    return *parse_json(r->body);
  }

  TempDir home;
  ScopedEnv env{"HOME", home.path().string()};
  app::App app;
  bridge::MethodTable table;
  shell::TestMethods tests{[this](const std::string& n, const json& d) { app.emit(n, d); }};
  std::shared_ptr<shell::BrowserServer> server;
};

TEST_F(BrowserServerTest, CallsByIdAndByNameReachTheSameMethod) {
  json by_name = call("main.App.Greet", {"Ann"});
  json by_id = call(bridge::fnv1a32("main.App.Greet"), {"Ann"});
  EXPECT_EQ(by_name, (json{{"result", "Hello Ann, It's show time!"}}));
  EXPECT_EQ(by_id, by_name);
  EXPECT_EQ(call("main.App.WriteLog", {"x"}), (json{{"result", nullptr}}));
}

TEST_F(BrowserServerTest, FailuresAnswerWithTheExactText) {
  EXPECT_EQ(call("main.App.TestFail", {"Failed to start batch: tool missing"}),
            (json{{"error", "Failed to start batch: tool missing"}}));
  json count = call("main.App.WriteLog", {"a", "b"});
  ASSERT_TRUE(count.contains("error"));
  EXPECT_THAT(count["error"].get<std::string>(), ::testing::HasSubstr("expected 1 arguments, got 2"));
  EXPECT_TRUE(call("main.App.ServiceStartup", {nullptr}).contains("error")) << "the start hook is not callable";
}

TEST_F(BrowserServerTest, RefusesRequestsWithoutTokenOrFromElsewhere) {
  json body = {{"callId", "x"}, {"method", "main.App.GetAppVersion"}, {"args", json::array()}};
  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
  };
  const std::string own = "http://127.0.0.1:" + std::to_string(server->port());
  const Case cases[] = {
      {"no token", {}, 401},
      {"wrong token", {{"X-Tessaro-Token", std::string(server->token().size(), 'a')}}, 401},
      {"wrong cookie", {{"Cookie", "tessaro_token_" + std::to_string(server->port()) + "=nope"}}, 401},
      {"other origin", {{"X-Tessaro-Token", server->token()}, {"Origin", "http://evil.example"}}, 403},
      {"other port", {{"X-Tessaro-Token", server->token()}, {"Origin", "http://127.0.0.1:1"}}, 403},
      {"other host", {{"X-Tessaro-Token", server->token()}, {"Host", "evil.example"}}, 403},
      {"own origin", {{"X-Tessaro-Token", server->token()}, {"Origin", own}}, 200},
      {"cookie", {{"Cookie", "a=b; tessaro_token_" + std::to_string(server->port()) + "=" + server->token()}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post("/bridge/call", body, c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
  }
  auto events = client().Get("/bridge/events");
  ASSERT_TRUE(events);
  EXPECT_EQ(events->status, 401);
}

TEST_F(BrowserServerTest, TransportProblemsAre4xx) {
  for (const std::string bad : {"not json", "[1,2]", R"({"method": true, "args": []})",
                                R"({"method": "main.App.Greet", "args": "Ann"})",
                                R"({"callId": 5, "method": "main.App.Greet", "args": ["Ann"]})"}) {
    auto r = client().Post("/bridge/call", with_token(), bad, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << bad;
  }
  auto r = call("main.App.NoSuchMethod", json::array());
  EXPECT_TRUE(r.contains("error")) << "an unknown method is a failed call, not a transport problem";
}

// Sends `head` and then a chunked body of up to `total` bytes over a plain connection for as
// long as the server has not answered: the answer's head and how much of the body went out.
std::pair<std::string, uint64_t> send_chunked(int port, const std::string& head, uint64_t total) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {"", 0};
  }
  const std::string block(256 * 1024, 'x');
  const std::string chunk = format("%x\r\n", {block.size()}) + block + "\r\n";
  std::string answer;
  uint64_t sent = 0;
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline && answer.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, static_cast<short>(POLLIN | (sent < total ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    } else if (p.revents & POLLOUT) {
      ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n != static_cast<ssize_t>(chunk.size())) break;
      sent += block.size();
      if (sent >= total) ::send(fd, "0\r\n\r\n", 5, MSG_NOSIGNAL);
    }
  }
  ::close(fd);
  return {answer, sent};
}

long peak_rss_mib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

TEST_F(BrowserServerTest, BodiesOverTheCapAreRefusedWithoutBeingHeld) {
  const std::string token =
      format("Host: 127.0.0.1:%d\r\nX-Tessaro-Token: %s\r\n", {server->port(), server->token()});
  // A declared length over the cap is answered before any of the body is sent.
  auto [claimed, none] = send_chunked(server->port(),
                                      "POST /bridge/call HTTP/1.1\r\n" + token +
                                          "Content-Type: application/json\r\nContent-Length: 629145600\r\n\r\n",
                                      0);
  EXPECT_EQ(claimed.rfind("HTTP/1.1 413", 0), 0u) << claimed;
  // A chunked body has no length: of 600 MB streamed to a call, to the cloud path or to no
  // route at all, the server takes no more than its cap and answers.
  const long before = peak_rss_mib();
  for (const std::string path : {"/bridge/call", "/cloud/api/collections/feedback/records", "/no/such/route"}) {
    SCOPED_TRACE(path);
    auto [answer, sent] = send_chunked(server->port(),
                                       "POST " + path + " HTTP/1.1\r\n" + token +
                                           "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
                                       uint64_t{600} << 20);
    EXPECT_TRUE(answer.rfind("HTTP/1.1 413", 0) == 0 || answer.rfind("HTTP/1.1 404", 0) == 0) << answer;
    EXPECT_LT(sent, uint64_t{200} << 20);
  }
  // This process is the server: a body read whole would put 600 MiB and more on its peak. A
  // capped one holds 64 MiB while it grows, and the sanitizer keeps what it freed for a while
  // (up to 256 MiB), so the bound sits between the two.
  EXPECT_LT(peak_rss_mib() - before, 450) << before << " MiB before";
  // A call under the cap still goes through.
  EXPECT_EQ(call("main.App.Greet", {"Ann"}), (json{{"result", "Hello Ann, It's show time!"}}));
}

TEST_F(BrowserServerTest, OpeningTheTokenUrlSetsTheCookieAndLeavesTheAddress) {
  auto c = client();
  auto r = c.Get("/?token=" + server->token());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(r->get_header_value("Location"), "/");
  std::string cookie = r->get_header_value("Set-Cookie");
  EXPECT_THAT(cookie, ::testing::StartsWith("tessaro_token_" + std::to_string(server->port()) + "=" + server->token() + ";"));
  EXPECT_THAT(cookie, ::testing::HasSubstr("HttpOnly"));
  EXPECT_THAT(cookie, ::testing::HasSubstr("SameSite=Strict"));
  auto wrong = c.Get("/?token=nope");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
}

TEST_F(BrowserServerTest, ServesTheEmbeddedInterfaceWithTheRuntimeSettings) {
  auto page = client().Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // The page reaches the cloud through this server, on the address it was opened with; the
  // backend's methods are given the cloud's own address.
  const std::string own = "http://127.0.0.1:" + std::to_string(server->port());
  EXPECT_THAT(page->body, ::testing::HasSubstr(R"(window.__TESSARO_CONFIG__ = Object.freeze({"cloudUrl":")" + own +
                                               R"(/cloud","directCloudUrl":"https://cloud.example:8443")"));
  EXPECT_THAT(page->body, ::testing::HasSubstr(R"("siteUrl":")" + own + R"(/cloud")"));
  // The environment report the feedback form sends along.
  EXPECT_THAT(page->body, ::testing::HasSubstr(std::string(R"("environment":{"arch":")") + platform::arch_name() +
                                               R"(","buildType":")"));
  EXPECT_LT(page->body.find("__TESSARO_CONFIG__"), page->body.find("<script type=\"module\""))
      << "the settings come before the page's scripts";
  // Every embedded file is served with its type.
  size_t scripts = 0;
  for (const auto& f : embedded::frontend_files()) {
    auto r = client().Get("/" + std::string(f.path));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << f.path;
    EXPECT_EQ(r->get_header_value("Content-Type"), shell::mime_for(f.path)) << f.path;
    if (f.path.ends_with(".js")) {
      ++scripts;
      EXPECT_EQ(r->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
      EXPECT_EQ(r->body, f.data);
    }
  }
  EXPECT_EQ(scripts, 1u) << "one script bundle";
  for (const char* missing : {"/nope.js", "/../CMakeLists.txt", "/assets/../index.html"}) {
    auto r = client().Get(missing);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << missing;
  }
}

TEST_F(BrowserServerTest, CancellingACallCancelsItsContext) {
  auto slow = std::async(std::launch::async, [&] { return call("main.App.TestWait", {30}, "slow-1"); });
  // The cancel may reach the server before its call; either order must end the call.
  auto r = post("/bridge/cancel", {{"callId", "slow-1"}}, with_token());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  ASSERT_EQ(slow.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(slow.get(), (json{{"error", "context canceled"}}));
  // Another call with its own id is untouched.
  EXPECT_EQ(call("main.App.TestWait", {0.01}, "slow-2"), (json{{"result", "waited"}}));
}

TEST_F(BrowserServerTest, EventsArriveAsServerSentEvents) {
  std::promise<std::string> got;
  auto fut = got.get_future();
  std::atomic<bool> connected{false};
  std::thread reader([&] {
    httplib::Client c("127.0.0.1", server->port());
    c.set_read_timeout(20, 0);
    std::string buffer;
    bool done = false;
    c.Get("/bridge/events", with_token(), [&](const char* data, size_t n) {
      buffer.append(data, n);
      if (buffer.find(": connected") != std::string::npos) connected = true;
      size_t end = buffer.find("\n\n", buffer.find("event: "));
      if (!done && buffer.find("event: ") != std::string::npos && end != std::string::npos) {
        done = true;
        got.set_value(buffer.substr(buffer.find("event: "), end - buffer.find("event: ")));
      }
      return true;
    });
    if (!done) got.set_value("stream ended: " + buffer);
  });
  for (int i = 0; i < 200 && !connected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(connected);
  // Emitted from the bound call's worker thread, through App, as a real method would.
  EXPECT_EQ(call("main.App.TestEmit", {"cli:batch:exit", {{"code", 0}, {"runId", "r-1"}}}), (json{{"result", nullptr}}));
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(fut.get(), "event: cli:batch:exit\ndata: {\"code\":0,\"runId\":\"r-1\"}");
  server->stop();  // ends the stream
  reader.join();
}

}  // namespace
}  // namespace tessaro::testing
