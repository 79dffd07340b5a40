// Browser mode's songs over real HTTP on loopback: an address from GetAudioURL answers the
// file's bytes whole or in the parts asked for, only with the token, and for nothing but a
// registered file.
#include <httplib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>

#include "app/app.h"
#include "shell/browser_server.h"
#include "support/test_support.h"

namespace tessaro::testing {
namespace {

class MediaRouteTest : public ::testing::Test {
 protected:
  // The method table is filled before the server starts with it, and the server must exist before
  // it can be attached to the app. The song is written last, once its bytes are computed.
  void SetUp() override {
    app.bind(table);
    shell::BrowserServer::Options opts;
    opts.runtime = {"https://cloud.example:8443", "https://releases.example", ""};
    opts.home = home.path().string();
    opts.media = app.media();
    auto s = shell::BrowserServer::start(table, opts);
    ASSERT_TRUE(s) << s.error().text();
    server = *s;
    app.attach_shell(server);
    // Over 64 KiB, so an answer takes several reads; every byte tells its offset apart.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    write_text(song, bytes);
  }
  // Also runs when SetUp stopped at a failed assertion, in which case server is still null.
  void TearDown() override {
    if (server) server->stop();
    app.attach_shell(nullptr);
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", server->port());
    // Turns an answer that never comes into a failed result after 10 seconds instead of a hung
    // test.
    c.set_read_timeout(10, 0);
    return c;
  }
  httplib::Headers token(httplib::Headers more = {}) {
    more.emplace("X-Tessaro-Token", server->token());
    return more;
  }
  // Sends one bridge call as {"method", "args"} and returns the parsed reply, which holds "result"
  // or "error". It uses EXPECT because the ASSERT macros need a function returning void.
  json call(const std::string& method, const json& args) {
    auto r = client().Post("/bridge/call", token(), json{{"method", method}, {"args", args}}.dump(), "application/json");
    EXPECT_TRUE(r && r->status == 200);
    return r ? *parse_json(r->body) : json();
  }
  // A reply without "result" gives an empty string, which the tests check for before using the
  // address.
  std::string url_of(const fs::path& p) { return call("main.App.GetAudioURL", {p.string()}).value("result", ""); }

  TempDir home;
  // Members are built in the order declared: home must come first to supply the path, and app is
  // constructed with HOME already changed.
  ScopedEnv env{"HOME", home.path().string()};
  app::App app;
  bridge::MethodTable table;
  std::shared_ptr<shell::BrowserServer> server;
  // The i / 251 term in SetUp keeps the pattern from repeating every 256 bytes: offset 0 holds 0
  // and offset 256 holds 1, so a part cut at the wrong place shows up.
  std::string bytes = std::string(300000, '\0');
  fs::path song = home / "a song.mp3";
};

TEST_F(MediaRouteTest, ServesTheWholeFileOrThePartAskedFor) {
  const std::string url = url_of(song);
  ASSERT_TRUE(url.starts_with("/bridge/media/")) << url;
  EXPECT_EQ(url.size(), std::string("/bridge/media/").size() + 32);
  EXPECT_EQ(url_of(song), url) << "the same song keeps its address";

  struct Case {
    const char* range;
    int status;
    size_t offset, length;
    const char* content_range;
  };
  // The last byte is at 299999. "bytes=-70000" therefore starts at 300000 - 70000 = 230000,
  // "bytes=299990-" leaves 10 bytes, and "bytes=300000-" lies wholly outside and gets 416 with an
  // empty body.
  const Case cases[] = {
      {nullptr, 200, 0, 300000, nullptr},
      {"bytes=0-1", 206, 0, 2, "bytes 0-1/300000"},
      {"bytes=100000-199999", 206, 100000, 100000, "bytes 100000-199999/300000"},
      {"bytes=299990-", 206, 299990, 10, "bytes 299990-299999/300000"},
      {"bytes=-70000", 206, 230000, 70000, "bytes 230000-299999/300000"},
      {"bytes=300000-", 416, 0, 0, "bytes */300000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range ? c.range : "no range");
    // The browser offers compression; a song's bytes go as they are.
    httplib::Headers h = token({{"Accept-Encoding", "gzip, deflate, br"}});
    // A null range sends no Range header at all, which differs from sending an empty one.
    if (c.range) h.emplace("Range", c.range);
    auto r = client().Get(url, h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, bytes.substr(c.offset, c.length));
    EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(c.length));
    // An absent header reads as an empty string, so the rows with a null content_range also
    // require that none was sent.
    EXPECT_EQ(r->get_header_value("Content-Range"), c.content_range ? c.content_range : "");
    EXPECT_EQ(r->get_header_value("Accept-Ranges"), "bytes");
    EXPECT_EQ(r->get_header_value("Content-Type"), "audio/mpeg");
    // get_header_value returns just one value, so a second Content-Type would go unnoticed without
    // this count.
    EXPECT_EQ(r->get_header_value_count("Content-Type"), 1u);
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
    EXPECT_FALSE(r->has_header("Content-Encoding"));
  }
}

TEST_F(MediaRouteTest, RefusesWithoutTheTokenAndAnythingNotRegistered) {
  const std::string url = url_of(song);
  ASSERT_FALSE(url.empty());
  struct Case {
    std::string name, path;
    httplib::Headers headers;
    int status;
  };
  // The rows differ in what is wrong. The wrong token has the right length, the foreign origin
  // comes with the right token and is still refused, and the unknown handle has the 32-character
  // form of a real one. The last row names a song that is registered, but by its path instead of
  // its handle.
  const Case cases[] = {
      {"no token", url, {}, 401},
      {"wrong token", url, {{"X-Tessaro-Token", std::string(server->token().size(), 'a')}}, 401},
      {"other origin", url, token({{"Origin", "http://evil.example"}}), 403},
      {"unknown handle", "/bridge/media/0123456789abcdef0123456789abcdef", token(), 404},
      {"empty handle", "/bridge/media/", token(), 404},
      {"a path", "/bridge/media/../../etc/passwd", token(), 404},
      {"an encoded path", "/bridge/media/..%2f..%2fetc%2fpasswd", token(), 404},
      {"the song's path", "/bridge/media/" + song.string(), token(), 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client().Get(c.path, c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // A refusal must not carry the song's first 16 bytes, nor, in the next check, the text a
    // passwd file usually starts with.
    EXPECT_EQ(r->body.find(bytes.substr(0, 16)), std::string::npos);
    EXPECT_EQ(r->body.find("root:"), std::string::npos);
  }
}

TEST_F(MediaRouteTest, AFileReplacedByAPipeIsNotServed) {
  const std::string url = url_of(song);
  ASSERT_FALSE(url.empty());
  // mkfifo fails on a path that exists, so the song has to go first. Its address was handed out
  // while it was still a regular file, so the check has to happen again when it is served.
  fs::remove(song);
  ASSERT_EQ(::mkfifo(song.c_str(), 0600), 0);
  // A pipe would block its reader for ever; the answer comes at once instead.
  auto start = std::chrono::steady_clock::now();
  auto r = client().Get(url, token());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  // Tighter than the client's 10-second read timeout, so a slow answer fails here even if one does
  // arrive.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(call("main.App.GetAudioURL", {song.string()}),
            (json{{"error", "error accessing file: " + song.string() + " is not a regular file"}}));
}

}  // namespace
}  // namespace tessaro::testing
