// Browser mode's way to the cloud: the editor's server forwards /cloud/ to the real local
// service over verified TLS, on the address the browser used, and streams its realtime channel.
#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "bridge/method_table.h"
#include "local_service.h"
#include "shell/browser_server.h"

namespace tessaro::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Puts a browser server in front of the real local service. The base SetUp runs first because the
// options read the service's address and CA file; TearDown stops the browser server before the
// service it forwards to.
class CloudProxyTest : public LocalServiceTest {
 protected:
  void SetUp() override {
    LocalServiceTest::SetUp();
    shell::BrowserServer::Options opts;
    // The third value is the CA file, which the proxy needs to verify the service's certificate.
    opts.runtime = {svc->url(), svc->url(), svc->ca_file().string()};
    auto s = shell::BrowserServer::start(table, opts);
    ASSERT_TRUE(s) << s.error().text();
    server = *s;
    // The address as the browser sees it, known only once the server has its port. Rewritten links
    // are compared with it.
    own = "http://127.0.0.1:" + std::to_string(server->port());
  }
  void TearDown() override {
    if (server) server->stop();
    LocalServiceTest::TearDown();
  }
  httplib::Client client() {
    httplib::Client c("127.0.0.1", server->port());
    c.set_read_timeout(30, 0);
    return c;
  }
  httplib::Headers token() { return {{"X-Tessaro-Token", server->token()}}; }
  // The sign-in provider the service offers, asked through the proxy or directly.
  json provider_via_proxy() {
    // Returns null JSON when the request fails, so callers check for an object first. ASSERT
    // macros need a void function, hence the EXPECT followed by a plain return.
    auto r = client().Get("/cloud/api/collections/users/auth-methods", token());
    EXPECT_TRUE(r);
    if (!r) return nullptr;
    EXPECT_EQ(r->status, 200) << r->body;
    return (*parse_json(r->body))["oauth2"]["providers"][0];
  }
  // State and challenge come from the provider reply, so the consent request belongs to that
  // sign-in. The redirect is a URL itself and is encoded to remain a single parameter value.
  std::string consent_query(const json& provider, const std::string& redirect) {
    return "response_type=code&state=" + provider["state"].get<std::string>() + "&code_challenge=" +
           provider["codeChallenge"].get<std::string>() + "&code_challenge_method=S256&redirect_uri=" +
           httplib::detail::encode_query_param(redirect);
  }

  // Straight to the service, trusting its CA.
  HttpReply direct_get(const std::string& path, std::vector<std::string> headers = {}) {
    HttpCall call;
    call.url = svc->url() + path;
    call.headers = std::move(headers);
    return http(call, svc->ca_file());
  }

  // No app is bound to this table; the tests here only use paths under /cloud/.
  bridge::MethodTable table;
  std::shared_ptr<shell::BrowserServer> server;
  std::string own;
};

TEST_F(CloudProxyTest, SignInGoesThroughTheProxyOnTheBrowsersAddress) {
  json provider = provider_via_proxy();
  ASSERT_TRUE(provider.is_object());
  // The service builds this link itself, so it must have learned the browser's address and the
  // /cloud prefix from the proxy.
  EXPECT_THAT(provider["authURL"].get<std::string>(), StartsWith(own + "/cloud/oauth2/authorize?client_id="));

  // The consent page accepts the proxy's redirect page and posts back through the proxy.
  const std::string redirect = own + "/cloud/api/oauth2-redirect";
  auto page = client().Get("/cloud/oauth2/authorize?" + consent_query(provider, redirect), token());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200) << page->body;
  EXPECT_THAT(page->body, HasSubstr("action=\"/cloud/oauth2/authorize\""));
  // The fields a browser would post from the consent form: the same state, challenge and redirect
  // as in the page request, plus the decision.
  httplib::Params form{{"response_type", "code"},
                       {"state", provider["state"]},
                       {"code_challenge", provider["codeChallenge"]},
                       {"code_challenge_method", "S256"},
                       {"redirect_uri", redirect},
                       {"decision", "allow"}};
  auto allowed = client().Post("/cloud/oauth2/authorize", token(), form);
  ASSERT_TRUE(allowed);
  // The client does not follow redirects by default, so the 302 and its Location can be checked
  // here.
  EXPECT_EQ(allowed->status, 302);
  EXPECT_THAT(allowed->get_header_value("Location"), StartsWith(redirect + "?code="));

  // Reached directly, the service does not send a sign-in to that address.
  auto direct = direct_get("/oauth2/authorize?" + consent_query(provider, redirect));
  // The same query passed through the proxy above, so the refusal depends on the address by which
  // the service was reached.
  EXPECT_EQ(direct.status, 400) << direct.body;

  // Method and body go through: an unknown realtime client is the service's own refusal.
  auto subscribe = client().Post("/cloud/api/realtime", token(), R"({"clientId":"nobody"})", "application/json");
  ASSERT_TRUE(subscribe);
  EXPECT_EQ(subscribe->status, 404);
  EXPECT_THAT(subscribe->body, HasSubstr("Missing or invalid client id."));
  // A site page's links stay under the proxy.
  auto site = client().Get("/cloud/features", token());
  ASSERT_TRUE(site);
  EXPECT_THAT(site->body, HasSubstr("href=\"/cloud/pricing\""));
}

TEST_F(CloudProxyTest, RefusesWithoutTheTokenOrFromAnotherOrigin) {
  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
  };
  // Cookies are not separated by port, so the port in the name keeps servers on one host apart.
  // The wrong cookie has the right name but a false value. A foreign Origin is refused even with a
  // valid token, and the right cookie alone is enough.
  const Case cases[] = {
      {"no token", {}, 401},
      {"wrong cookie", {{"Cookie", "tessaro_token_" + std::to_string(server->port()) + "=nope"}}, 401},
      {"other origin", {{"X-Tessaro-Token", server->token()}, {"Origin", "http://evil.example"}}, 403},
      {"cookie", {{"Cookie", "tessaro_token_" + std::to_string(server->port()) + "=" + server->token()}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client().Get("/cloud/api/collections/users/auth-methods", c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
  }
}

TEST_F(CloudProxyTest, TheRealtimeStreamArrivesAsItComesAndEndsWithTheBrowser) {
  std::string got, client_id;
  auto started = std::chrono::steady_clock::now();
  httplib::Headers h = token();
  h.emplace("Accept", "text/event-stream");
  auto c = client();
  // The Get's result is ignored because the receiver cancels it on purpose, which the client
  // reports as an error.
  c.Get("/cloud/api/realtime", h, [&](const char* data, size_t n) {
    got.append(data, n);
    // A blank line ends an event. The data may arrive in pieces, so they are collected until one
    // is found.
    auto end = got.find("\n\n");
    if (end == std::string::npos) return true;
    auto data_line = got.find("data:");
    EXPECT_THAT(got, HasSubstr("event:PB_CONNECT"));
    // The JSON starts five characters after "data:" begins and runs to the blank line. In
    // "event:PB_CONNECT\ndata:{}\n\n" data_line is 17 and end is 24, so 24 - 17 - 5 = 2 characters
    // are taken from position 22.
    if (data_line != std::string::npos) client_id = (*parse_json(got.substr(data_line + 5, end - data_line - 5)))["clientId"];
    return false;  // the browser goes
  });
  ASSERT_FALSE(client_id.empty()) << got;
  // A proxy that buffered the stream would deliver nothing until it ended, so the time to the
  // first event is bounded.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << "the first event is not held back";

  // While the upstream stream lives the client id is known to the service; once the browser
  // went, the proxy's upstream transfer ends and the service forgets it.
  json subscribe = {{"clientId", client_id}, {"subscriptions", {"@oauth2"}}};
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The stream's end takes a moment to reach the service, so it is asked every 200 ms for up to 20
  // s, stopping at the first 404.
  while (std::chrono::steady_clock::now() < deadline) {
    // Asks the service directly, so the answer shows what the service still knows and not what the
    // proxy does.
    auto r = http({"POST", svc->url() + "/api/realtime", {"Content-Type: application/json"}, subscribe.dump(), true},
                  svc->ca_file());
    status = static_cast<int>(r.status);
    if (status == 404) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(status, 404) << "the upstream stream outlived the browser";
}

TEST_F(CloudProxyTest, TheServiceHonoursOnlyLoopbackHttpForwardedAddresses) {
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    std::string base;
  };
  // The expected base whenever the forwarded address is refused: the service falls back to its own
  // URL.
  const std::string direct = svc->url();
  const Case cases[] = {
      {"loopback", {"X-Forwarded-Proto: http", "X-Forwarded-Host: 127.0.0.1:4321", "X-Forwarded-Prefix: /cloud"},
       "http://127.0.0.1:4321/cloud"},
      {"localhost, no prefix", {"X-Forwarded-Proto: http", "X-Forwarded-Host: localhost:80"}, "http://localhost:80"},
      {"other host", {"X-Forwarded-Proto: http", "X-Forwarded-Host: evil.example:80", "X-Forwarded-Prefix: /cloud"}, direct},
      {"https", {"X-Forwarded-Proto: https", "X-Forwarded-Host: 127.0.0.1:4321"}, direct},
      {"no port", {"X-Forwarded-Proto: http", "X-Forwarded-Host: 127.0.0.1"}, direct},
      {"port too large", {"X-Forwarded-Proto: http", "X-Forwarded-Host: 127.0.0.1:70000"}, direct},
      {"host with more", {"X-Forwarded-Proto: http", "X-Forwarded-Host: 127.0.0.1:80@evil.example"}, direct},
      {"climbing prefix", {"X-Forwarded-Proto: http", "X-Forwarded-Host: 127.0.0.1:80", "X-Forwarded-Prefix: /a/../b"}, direct},
      {"quoting prefix", {"X-Forwarded-Proto: http", "X-Forwarded-Host: 127.0.0.1:80", "X-Forwarded-Prefix: /a\"b"}, direct},
      {"relative prefix", {"X-Forwarded-Proto: http", "X-Forwarded-Host: 127.0.0.1:80", "X-Forwarded-Prefix: cloud"}, direct},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = direct_get("/api/collections/users/auth-methods", c.headers);
    // A refused address is not an error: the request still succeeds and only the links differ.
    ASSERT_EQ(r.status, 200) << r.body;
    std::string url = r.json_body()["oauth2"]["providers"][0]["authURL"];
    EXPECT_THAT(url, StartsWith(c.base + "/oauth2/authorize?"));
  }
}

// A plain loopback server standing in for the cloud, to see what exactly reaches it.
TEST(CloudProxyForwardingTest, ForwardsWhatTheCloudReadsAndKeepsTheEditorsSecretsHome) {
  httplib::Server upstream;
  // Handlers run on the server's own threads while the test reads seen, so both sides take this
  // lock.
  std::mutex mu;
  // Holds only the latest POST; each new one replaces it.
  httplib::Request seen;
  upstream.Post("/base/api/thing", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard l(mu);
      seen = req;
    }
    res.status = 201;
    // An absolute address on the upstream, including its /base path, which the proxy has to
    // translate for the browser.
    res.set_header("Location", "http://127.0.0.1:" + std::to_string(req.local_port) + "/base/api/thing/7");
    res.set_header("Set-Cookie", "cloud=1");
    res.set_header("Retry-After", "3");
    res.set_content(R"({"id":"7"})", "application/json");
  });
  // A download: larger than the proxy lets run ahead of the browser, of known length.
  std::string download(9 << 20, '\0');
  // A varying pattern, so that shifted or damaged data shows: the first three bytes are 0, 221 and
  // 187, the low bytes of 0, 989 and 1979.
  for (size_t i = 0; i < download.size(); ++i) download[i] = static_cast<char>((i * 7919) >> 3);
  upstream.Get("/base/desktop/app.tar.gz", [&](const httplib::Request&, httplib::Response& res) {
    // The handler refers to the local download, which must therefore outlive the serving thread.
    res.set_content(download, "application/gzip");
  });
  // Binding before the thread starts makes the port known here, ready for the proxy's options.
  int port = upstream.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // Listening blocks until stop() is called, so it needs a thread of its own.
  std::thread serving([&] { upstream.listen_after_bind(); });
  while (!upstream.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  bridge::MethodTable table;
  shell::BrowserServer::Options opts;
  // The base has a path and a trailing slash; joining must give /base/api/thing, without a doubled
  // slash.
  opts.runtime = {"http://127.0.0.1:" + std::to_string(port) + "/base/", "", ""};
  auto s = shell::BrowserServer::start(table, opts);
  ASSERT_TRUE(s) << s.error().text();
  auto& server = *s;
  const std::string host = "127.0.0.1:" + std::to_string(server->port());
  httplib::Client c("127.0.0.1", server->port());
  c.set_url_encode(false);  // the query below as a browser sends it
  // The cookie both authenticates the request and carries an unrelated value; neither part may
  // reach the upstream. The Origin is the server's own address, so it is accepted.
  httplib::Headers h{{"Cookie", "tessaro_token_" + std::to_string(server->port()) + "=" + server->token() + "; other=1"},
                     {"Authorization", "Bearer abc"},
                     {"Accept", "application/json"},
                     {"Origin", "http://" + host}};
  // The plus and the %20 both stand for a space but must arrive exactly as written, which the
  // check of seen.target proves.
  auto r = c.Post("/cloud/api/thing?q=a+b%20c&n=1", h, R"({"x":1})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"({"id":"7"})");
  // The upstream's host and /base are replaced by the browser's host and /cloud, while the rest,
  // /api/thing/7, is kept.
  EXPECT_EQ(r->get_header_value("Location"), "http://" + host + "/cloud/api/thing/7");
  EXPECT_EQ(r->get_header_value("Retry-After"), "3");
  EXPECT_FALSE(r->has_header("Set-Cookie"));

  // The token in a header does not go along either.
  h = {{"X-Tessaro-Token", server->token()}};
  {
    std::lock_guard l(mu);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/base/api/thing?q=a+b%20c&n=1");
    EXPECT_EQ(seen.body, R"({"x":1})");
    EXPECT_EQ(seen.get_header_value("Authorization"), "Bearer abc");
    EXPECT_EQ(seen.get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(seen.get_header_value("Accept"), "application/json");
    // Host names the upstream itself; the address the browser used travels separately in
    // X-Forwarded-Host.
    EXPECT_EQ(seen.get_header_value("Host"), "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(seen.get_header_value("X-Forwarded-Proto"), "http");
    EXPECT_EQ(seen.get_header_value("X-Forwarded-Host"), host);
    EXPECT_EQ(seen.get_header_value("X-Forwarded-Prefix"), "/cloud");
    EXPECT_FALSE(seen.has_header("Cookie"));
    EXPECT_FALSE(seen.has_header("Origin"));
  }
  // Sent with the header token and no cookie; this replaces seen, so the checks below concern this
  // request.
  auto again = c.Post("/cloud/api/thing", h, "{}", "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 201);
  {
    std::lock_guard l(mu);
    EXPECT_FALSE(seen.has_header("X-Tessaro-Token"));
    EXPECT_FALSE(seen.has_header("Cookie"));
  }
  httplib::Client reader("127.0.0.1", server->port());
  reader.set_decompress(false);
  auto got = reader.Get("/cloud/desktop/app.tar.gz", {{"X-Tessaro-Token", server->token()}, {"Accept-Encoding", "br, gzip"}});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->get_header_value("Content-Type"), "application/gzip");
  // The type must appear once, not both copied from the upstream and added again by the server.
  EXPECT_EQ(got->get_header_value_count("Content-Type"), 1u);
  EXPECT_FALSE(got->has_header("Content-Encoding"));
  // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of 9 MB.
  EXPECT_TRUE(got->body == download) << "a download arrives whole and unchanged";

  // The proxy stops before the upstream it forwards to. The upstream's stop() lets the listening
  // call return, and without it the join would wait forever.
  server->stop();
  upstream.stop();
  serving.join();
}

}  // namespace
}  // namespace tessaro::testing
