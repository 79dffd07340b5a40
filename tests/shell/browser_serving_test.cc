// Browser mode's serving over real HTTP on loopback: the built files' caching, replies sent
// without compression, dropped files streamed to disk, and the port kept between runs.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "app/app.h"
#include "base/crypto.h"
#include "base/embedded.h"
#include "base/files.h"
#include "shell/browser_port.h"
#include "shell/browser_server.h"
#include "support/test_support.h"

namespace tessaro::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Each test gets its own running server, temporary home and app. SetUp binds the app's methods
// into the table before the server starts over that same table, and attaches the server to the app
// once it runs. TearDown goes the other way: it stops the server, then detaches it from the app.
class BrowserServingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app.bind(table);
    shell::BrowserServer::Options opts;
    opts.runtime = {"https://cloud.example:8443", "https://releases.example", ""};
    opts.uploads = home.path() / "uploads";
    auto s = shell::BrowserServer::start(table, opts);
    // A fatal failure here leaves server null and skips the test body, but TearDown still runs,
    // hence its null check.
    ASSERT_TRUE(s) << s.error().text();
    server = *s;
    app.attach_shell(server);
  }
  void TearDown() override {
    if (server) server->stop();
    app.attach_shell(nullptr);
  }
  // Each call makes a new client, so consecutive requests in a test do not share a connection. The
  // server must be running, since its port is read here.
  httplib::Client client() {
    httplib::Client c("127.0.0.1", server->port());
    c.set_read_timeout(60, 0);
    c.set_decompress(false);  // what went over the wire, as it went
    return c;
  }
  httplib::Headers token() { return {{"X-Tessaro-Token", server->token()}}; }
  // Uploads the bytes under the name (already encoded for the query).
  httplib::Result upload(const std::string& encoded_name, const std::string& bytes, httplib::Headers h) {
    // The name is joined in as it stands, so the caller escapes it: "a%2Fb.mp3" stands for a name
    // with a slash in it.
    return client().Post("/bridge/upload?name=" + encoded_name, h, bytes, "application/octet-stream");
  }
  // Sends only a POST's headers, announcing a body of `length` bytes, and returns what the
  // server answers within 10 s ("" when nothing).
  std::string answer_to_headers(const std::string& target, uint64_t length) {
    // A raw socket is used because an HTTP client would go on to send the announced body; here
    // nothing follows the headers.
    int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) return "";
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply(4096, '\0');
    // Stays -1 unless the connect and the whole send succeed, so a failure on the way ends as an
    // empty reply.
    ssize_t n = -1;
    if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      // Bounds the recv below: a server that waits for the body yields "" after 10 s instead of
      // hanging the test.
      timeval tv{10, 0};
      ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      const std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
                               "\r\nX-Tessaro-Token: " + server->token() +
                               "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
      // A single recv may return only the start of the reply, at most 4096 bytes. That is enough
      // for callers that match the status line.
      if (::send(sock, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()))
        n = ::recv(sock, reply.data(), reply.size(), 0);
    }
    ::close(sock);
    reply.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return reply;
  }
  size_t upload_folders() {
    std::error_code ec;
    // The uploads folder may not exist yet; that counts as no uploads, since iterating a missing
    // directory would throw.
    if (!fs::exists(home.path() / "uploads", ec)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(home.path() / "uploads"), fs::directory_iterator()));
  }

  // The order of these members matters. The directory must exist before env reads its path, and
  // HOME must point there before the app is constructed. Destruction runs in reverse, so the app
  // goes before HOME is restored and the directory removed.
  TempDir home;
  ScopedEnv env{"HOME", home.path().string()};
  app::App app;
  bridge::MethodTable table;
  std::shared_ptr<shell::BrowserServer> server;
};

TEST_F(BrowserServingTest, BuiltFilesAreCachedForGoodAndRevalidatedByTheirHash) {
  const embedded::File* hashed = nullptr;
  // Looks the script up by folder and extension because its full name comes from the bundle; with
  // several matches the last one is used.
  for (const auto& f : embedded::frontend_files())
    if (f.path.starts_with("assets/") && f.path.ends_with(".js")) hashed = &f;
  ASSERT_NE(hashed, nullptr) << "the bundle has its script under assets/";
  const std::string path = "/" + std::string(hashed->path);
  auto first = client().Get(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  // 31536000 seconds is 365 days, and immutable tells the browser not to revalidate even on a
  // reload.
  EXPECT_EQ(first->get_header_value("Cache-Control"), "public, max-age=31536000, immutable");
  const std::string etag = first->get_header_value("ETag");
  // The tag is the first 32 of the 64 hex digits of the content's SHA-256, in the double quotes
  // that ETag syntax requires.
  EXPECT_EQ(etag, "\"" + hex_encode(sha256(hashed->data)).substr(0, 32) + "\"");
  EXPECT_EQ(first->body, hashed->data);

  struct Case {
    std::string if_none_match;
    int status;
  };
  // The second case puts the tag in a list and marks it weak with W/. If-None-Match compares
  // weakly, so it must still match; an unrelated tag alone gets the full file.
  for (const auto& c : {Case{etag, 304}, Case{"\"other\", W/" + etag, 304}, Case{"\"other\"", 200}}) {
    SCOPED_TRACE(c.if_none_match);
    auto again = client().Get(path, {{"If-None-Match", c.if_none_match}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, c.status);
    EXPECT_EQ(again->get_header_value("ETag"), etag);
    // A 304 has no body, while the 200 must bring one.
    EXPECT_EQ(again->body.empty(), c.status == 304);
  }
  // The entry page carries this run's settings: never from a cache.
  auto page = client().Get("/", {{"If-None-Match", etag}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
  EXPECT_FALSE(page->has_header("ETag"));
}

TEST_F(BrowserServingTest, LargeRepliesGoOutUncompressedWhateverTheBrowserAccepts) {
  // A 7 MB song as a data URL: the bridge reply is about 9.5 MB of JSON.
  const fs::path song = home.path() / "big.mp3";
  // 7 << 20 is 7,340,032 bytes, which base64 turns into 9,786,712 characters.
  auto bytes = random_bytes(7 << 20);
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(write_file(song, *bytes));
  httplib::Headers h = token();
  h.emplace("Accept-Encoding", "br, gzip, deflate");
  json body = {{"callId", "big"}, {"method", "main.App.GetAudioData"}, {"args", {song.string()}}};
  auto r = client().Post("/bridge/call", h, body.dump(), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->has_header("Content-Encoding"));
  // The client does not decompress, so the body's size here is the size sent, and the header must
  // state exactly that.
  EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(r->body.size()));
  auto reply = parse_json(r->body);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["result"], "data:audio/mpeg;base64," + base64_encode(*bytes));

  for (const auto& f : embedded::frontend_files()) {
    auto asset = client().Get("/" + std::string(f.path), {{"Accept-Encoding", "br, gzip"}});
    ASSERT_TRUE(asset);
    EXPECT_FALSE(asset->has_header("Content-Encoding")) << f.path;
  }
}

TEST_F(BrowserServingTest, ADroppedFileLandsOnDiskUnderItsName) {
  auto bytes = random_bytes(3 << 20);
  ASSERT_TRUE(bytes);
  // %C3%A4 is the UTF-8 form of ä, and %2B is a literal plus, which unescaped could be read as a
  // space.
  auto r = upload("My%20Song%20%C3%A4%2B1.mp3", *bytes, token());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  fs::path landed = (*parse_json(r->body))["path"].get<std::string>();
  EXPECT_TRUE(landed.is_absolute());
  EXPECT_EQ(landed.filename(), "My Song ä+1.mp3");
  // The layout is uploads, then one folder per upload, then the file under its own name, so equal
  // names do not collide.
  EXPECT_EQ(landed.parent_path().parent_path(), home.path() / "uploads");
  auto stored = read_file(landed);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, *bytes);

  // The same name again gets a folder of its own; a chunked body is streamed just the same.
  std::string chunked_bytes = bytes->substr(0, 100000);
  auto chunked = client().Post(
      "/bridge/upload?name=My%20Song%20%C3%A4%2B1.mp3", token(),
      [&](size_t offset, httplib::DataSink& sink) {
        // The offset counts the bytes already sent. 100000 bytes go out as 14 pieces of 7000 and
        // one of 2000; the next call sees offset 100000 and ends the body.
        if (offset >= chunked_bytes.size()) {
          sink.done();
          return true;
        }
        return sink.write(chunked_bytes.data() + offset, std::min<size_t>(7000, chunked_bytes.size() - offset));
      },
      "application/octet-stream");
  ASSERT_TRUE(chunked);
  ASSERT_EQ(chunked->status, 200) << chunked->body;
  fs::path second = (*parse_json(chunked->body))["path"].get<std::string>();
  EXPECT_NE(second, landed);
  EXPECT_EQ(*read_file(second), chunked_bytes);
  // The first file is read again to show that the second upload did not overwrite it.
  EXPECT_EQ(*read_file(landed), *bytes);
}

TEST_F(BrowserServingTest, UploadsWithABadNameOrNoTokenAreRefusedAndLeaveNothing) {
  struct Case {
    const char* name;
    std::string query;
    bool with_token;
    int status;
  };
  const Case cases[] = {
      {"empty", "", true, 400},       {"dot", ".", true, 400},      {"dot dot", "..", true, 400},
      {"slash", "a%2Fb.mp3", true, 400}, {"nul", "a%00b.mp3", true, 400}, {"no token", "a.mp3", false, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case without a token still sends the header, filled with 64 letters that are not the
    // server's token.
    httplib::Headers h = c.with_token ? token() : httplib::Headers{{"X-Tessaro-Token", std::string(64, 'a')}};
    auto r = upload(c.query, "abc", h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_TRUE((*parse_json(r->body))["error"].is_string());
  }
  // Checked once after all cases, so a folder left behind by any refused upload fails here.
  EXPECT_EQ(upload_folders(), 0u);
}

TEST_F(BrowserServingTest, AnUploadOverTheCapIsRefusedBeforeItsBodyIsRead) {
  // Only the headers are sent: a server that started reading would wait for the body.
  EXPECT_THAT(answer_to_headers("/bridge/upload?name=huge.wav", (uint64_t{2} << 30) + 1),
              ::testing::StartsWith("HTTP/1.1 413"));
  EXPECT_EQ(upload_folders(), 0u);
  // A normal upload afterwards shows that the refusal did not stop the server from taking others.
  auto ok = upload("small.wav", "abc", token());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST_F(BrowserServingTest, OtherBodiesOverTheirLimitAreRefusedUnread) {
  EXPECT_THAT(answer_to_headers("/bridge/call", 100'000'000), ::testing::StartsWith("HTTP/1.1 413"));
}

TEST(BrowserPortTest, TheRememberedPortIsReusedAndABusyOneGivesWay) {
  TempDir home;
  ScopedEnv config{"XDG_CONFIG_HOME", (home.path() / "config").string()};
  bridge::MethodTable table;
  // Zero means that no port is remembered yet. The config folder must already be redirected here,
  // or a real user's setting would be read.
  EXPECT_EQ(shell::remembered_port(), 0);
  int first = 0;
  {
    auto s = shell::start_on_remembered_port(table, {});
    ASSERT_TRUE(s) << s.error().text();
    first = (*s)->port();
    (*s)->stop();
  }
  EXPECT_EQ(shell::remembered_port(), first);
  EXPECT_THAT(*read_file(home.path() / "config" / "TessaroEditor" / "browser.json"), HasSubstr(std::to_string(first)));
  {
    auto s = shell::start_on_remembered_port(table, {});
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ((*s)->port(), first);
    (*s)->stop();
  }
  // Another program took the port meanwhile.
  int other = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(other, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(first));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // No address reuse is requested, so this bind works only if stop() above really released the
  // port.
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(other, 1), 0);
  auto s = shell::start_on_remembered_port(table, {});
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_NE((*s)->port(), first);
  // The replacement port is remembered in turn, so the next start would try that one.
  EXPECT_EQ(shell::remembered_port(), (*s)->port());
  auto page = httplib::Client("127.0.0.1", (*s)->port()).Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  (*s)->stop();
  // An explicit port that is taken is an error, not a silent move.
  shell::BrowserServer::Options fixed;
  fixed.port = first;
  EXPECT_FALSE(shell::BrowserServer::start(table, fixed));
  ::close(other);
}

}  // namespace
}  // namespace tessaro::testing
