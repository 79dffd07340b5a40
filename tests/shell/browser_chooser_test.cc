// Browser mode's in-page chooser: the folder listing it reads and the dialog round trip through
// the real HTTP server (a bound call waits until the page answers).
#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "app/app.h"
#include "base/byte_text.h"
#include "shell/app_desktop.h"
#include "shell/browser_server.h"
#include "shell/folder_listing.h"
#include "support/test_support.h"

namespace tessaro::testing {
namespace {

namespace fs = std::filesystem;

// Checks both halves of choosing files in a page: list_folder, called directly on scratch folders,
// and the dialogs, driven over HTTP against a server the fixture starts. In a dialog test a bound
// call is posted from a second thread, the test polls for the pending request as the page would,
// and the posted answer lets the call return. The call has to be started before the poll, and
// answered or released by stopping the server before its result can be read.
void touch(const fs::path& p) { std::ofstream(p) << "x"; }

// Marks folders with a trailing slash, so one list of strings checks order and kind together: the
// folder b-songs reads "b-songs/".
std::vector<std::string> names(const json& listing) {
  std::vector<std::string> out;
  for (auto& e : listing["entries"]) out.push_back(e["name"].get<std::string>() + (e["dir"].get<bool>() ? "/" : ""));
  return out;
}

TEST(FolderListingTest, ListsFoldersFirstThenFilesByName) {
  TempDir home;
  fs::create_directory(home.path() / "b-songs");
  fs::create_directory(home.path() / "A-mixes");
  touch(home.path() / "zeta.mp3");
  touch(home.path() / "Alpha.wav");
  touch(home.path() / ".hidden");
  fs::create_directory_symlink(home.path() / "b-songs", home.path() / "link-to-songs");
  // The target does not exist, so this link cannot be followed to learn its kind; it is expected
  // among the files, while the link to b-songs counts as a folder.
  fs::create_symlink(home.path() / "gone", home.path() / "broken-link");

  // The listing reports the resolved path, which can differ from the scratch path if a parent of
  // it is a link. It also lets the form ending in "/b-songs/.." compare equal to the home itself.
  std::string canonical = fs::canonical(home.path()).string();
  for (const std::string& asked : {std::string(), std::string("~"), home.path().string(), home.path().string() + "/b-songs/.."}) {
    SCOPED_TRACE(asked);
    auto listing = shell::list_folder(asked, home.path().string());
    ASSERT_TRUE(listing) << listing.error().text();
    EXPECT_EQ((*listing)["path"], canonical);
    EXPECT_EQ((*listing)["parent"], fs::path(canonical).parent_path().string());
    EXPECT_THAT(names(*listing), ::testing::ElementsAre("A-mixes/", "b-songs/", "link-to-songs/", ".hidden", "Alpha.wav",
                                                        "broken-link", "zeta.mp3"));
    EXPECT_EQ((*listing)["truncated"], false);
  }
  auto sub = shell::list_folder("~/b-songs", home.path().string());
  ASSERT_TRUE(sub) << sub.error().text();
  EXPECT_EQ((*sub)["path"], canonical + "/b-songs");
  EXPECT_TRUE((*sub)["entries"].empty());
}

TEST(FolderListingTest, RefusesWhatIsNoReadableAbsoluteFolder) {
  TempDir home;
  touch(home.path() / "song.mp3");
  struct Case {
    std::string path, message;
  };
  const Case cases[] = {
      {"relative/path", "not an absolute folder path"},
      {"../etc", "not an absolute folder path"},
      {(home.path() / "missing").string(), "cannot open folder"},
      {(home.path() / "song.mp3").string(), "not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = shell::list_folder(c.path, home.path().string());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), ::testing::HasSubstr(c.message));
  }
  // The root has nothing above it, so its parent is null rather than "/" again.
  auto root = shell::list_folder("/", home.path().string());
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_TRUE((*root)["parent"].is_null());
}

TEST(FolderListingTest, CutsHugeFolders) {
  TempDir home;
  // The <= makes one file more than the limit, the smallest folder that has to be cut.
  for (size_t i = 0; i <= shell::kMaxListedEntries; ++i) touch(home.path() / ("f" + std::to_string(i)));
  auto r = shell::list_folder(home.path().string(), "/");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["entries"].size(), shell::kMaxListedEntries);
  EXPECT_EQ((*r)["truncated"], true);
}

class BrowserChooserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Order matters: the methods are bound before the server is given the table, and the desktop
    // comes last because it is built on the running server's dialogs.
    app.bind(table);
    shell::BrowserServer::Options opts;
    opts.home = home.path().string();
    auto s = shell::BrowserServer::start(table, opts);
    ASSERT_TRUE(s) << s.error().text();
    server = *s;
    app.attach_shell(server);
    app.attach_desktop(shell::make_app_desktop(server->dialogs()));
  }
  void TearDown() override {
    // The server is null if its start failed, since TearDown runs even after a fatal failure in
    // SetUp. One test has already stopped it by now, so stop must bear a second call.
    if (server) server->stop();
    app.attach_shell(nullptr);
    app.attach_desktop(nullptr);
  }
  // A new client for each request gives each its own connection, so polls and answers are not held
  // up behind a bound call that is still waiting for its reply.
  httplib::Client client() {
    httplib::Client c("127.0.0.1", server->port());
    c.set_read_timeout(20, 0);
    return c;
  }
  httplib::Headers with_token() { return {{"X-Tessaro-Token", server->token()}}; }
  std::future<json> call_async(const std::string& method) {
    // The async policy forces a thread of its own; a deferred call would not be sent until get(),
    // and no dialog request would ever appear.
    return std::async(std::launch::async, [this, method] {
      auto r = client().Post("/bridge/call", with_token(),
                             json{{"callId", "c1"}, {"method", method}, {"args", json::array()}}.dump(), "application/json");
      // Without a reply this gives a null json, so a call cut off by a stopping server still
      // completes its future.
      return r ? *parse_json(r->body) : json();
    });
  }
  // The request the page would be shown, once the bound call has asked for it.
  json wait_for_request() {
    // Up to 500 tries 10 ms apart, about 5 s of waiting, because the call on the other thread may
    // not have reached the server yet.
    for (int i = 0; i < 500; ++i) {
      auto r = client().Get("/bridge/dialog/pending", with_token());
      if (r && r->status == 200) {
        auto list = (*parse_json(r->body))["requests"];
        if (!list.empty()) return list[0];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no dialog request";
    return json();
  }
  httplib::Result answer(const json& body) {
    return client().Post("/bridge/dialog/answer", with_token(), body.dump(), "application/json");
  }

  TempDir home;
  // Members are built in the order declared: home must exist before its path is used here, and
  // HOME must be set before app is constructed.
  ScopedEnv env{"HOME", home.path().string()};
  app::App app;
  bridge::MethodTable table;
  std::shared_ptr<shell::BrowserServer> server;
};

TEST_F(BrowserChooserTest, TheOpenDialogWaitsForThePagesAnswer) {
  auto pending = call_async("main.App.SelectAudioFile");
  json request = wait_for_request();
  EXPECT_EQ(request["kind"], "open");
  EXPECT_EQ(request["title"], "Select Audio File");
  EXPECT_EQ(request["home"], home.path().string());
  // The j delimiter is needed because the filter's name ends in )" and would close a plain raw
  // string early.
  EXPECT_EQ(request["filters"], json::parse(R"j([{"name": "Audio Files (*.mp3;*.wav;*.opus)", "patterns": ["*.mp3", "*.wav", "*.opus"]}])j"));

  struct Bad {
    json body;
    const char* why;
  };
  // Each body is wrong in one way: a relative path, a string in place of a list, an id that was
  // never issued. A refused answer must leave the request open, which the check for a timeout
  // below confirms.
  for (const auto& b : {Bad{{{"id", request["id"]}, {"paths", {"relative.mp3"}}}, "absolute"},
                        Bad{{{"id", request["id"]}, {"paths", "/x.mp3"}}, "list"},
                        Bad{{{"id", "d999"}, {"paths", {"/x.mp3"}}}, "waiting"}}) {
    auto r = answer(b.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_THAT(r->body, ::testing::HasSubstr(b.why));
  }
  ASSERT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "still waiting";

  // The call asks for a single file, so of the two paths only the first comes back.
  auto r = answer({{"id", request["id"]}, {"paths", {"/music/song.mp3", "/music/other.mp3"}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(pending.get(), (json{{"result", "/music/song.mp3"}}));
  // An empty list is a valid answer to an open request, so the 400 comes from the id no longer
  // waiting.
  EXPECT_EQ(answer({{"id", request["id"]}, {"paths", json::array()}})->status, 400) << "answered once only";
}

TEST_F(BrowserChooserTest, AnEmptyAnswerCancelsAndStoppingReleasesWaitingDialogs) {
  auto cancelled = call_async("main.App.SelectBatchOutputDir");
  json request = wait_for_request();
  EXPECT_EQ(request["kind"], "folder");
  EXPECT_EQ(answer({{"id", request["id"]}, {"paths", json::array()}})->status, 200);
  // Cancelling is an ordinary result with an empty path, not an error.
  EXPECT_EQ(cancelled.get(), (json{{"result", ""}}));

  auto abandoned = call_async("main.App.SelectAudioFilesForBatch");
  // Waiting for the request first makes sure that stop() meets a dialog that is really open.
  EXPECT_EQ(wait_for_request()["kind"], "open_multiple");
  server->stop();
  // Only the end of the call is checked, not its value, as the reply may be lost while the server
  // stops.
  EXPECT_EQ(abandoned.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

TEST_F(BrowserChooserTest, ListingNeedsTheToken) {
  fs::create_directory(home.path() / "songs");
  auto without = client().Get("/bridge/fs/list?path=/");
  ASSERT_TRUE(without);
  EXPECT_EQ(without->status, 401);
  // The token is right here, so the refusal is down to the Origin header, and 403 sets it apart
  // from the 401 for a missing token.
  auto foreign = client().Get("/bridge/fs/list?path=/", {{"X-Tessaro-Token", server->token()}, {"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign->status, 403);
  auto pending = client().Get("/bridge/dialog/pending");
  EXPECT_EQ(pending->status, 401);

  auto listed = client().Get("/bridge/fs/list?path=", with_token());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->status, 200) << listed->body;
  EXPECT_THAT(names(*parse_json(listed->body)), ::testing::Contains("songs/"));
  // The folder songs does exist in the home, yet a relative path is not looked up there; the
  // listing's failure reaches the page as a 400.
  auto bad = client().Get("/bridge/fs/list?path=songs", with_token());
  EXPECT_EQ(bad->status, 400);
}

// One name that is not UTF-8 once made the whole listing a 500 with an empty body, hiding every
// other file: it is listed in its text form, and a folder so named can be opened by it.
TEST_F(BrowserChooserTest, ListingShowsNamesThatAreNotUtf8) {
  fs::path odd = home.path() / "d\xE9mos";
  fs::create_directory(odd);
  touch(odd / "caf\xE9.mp3");
  touch(odd / "plain.mp3");
  httplib::Params asked{{"path", bytes_to_text(odd.string())}};
  auto listed = client().Get("/bridge/fs/list", asked, with_token());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->status, 200) << listed->body;
  json listing = json::parse(listed->body);
  // Turning the text form back must give the very bytes of the name on disk, or the page could not
  // open what it was shown.
  EXPECT_EQ(text_to_bytes(listing["path"].get<std::string>()), fs::canonical(odd).string());
  // The byte E9 appears as U+FFFD, in UTF-8 EF BF BD, followed by its two hex digits. The literal
  // is split because \xBD would otherwise take in the E9 after it as more digits.
  EXPECT_THAT(names(listing), ::testing::ElementsAre("caf\xEF\xBF\xBD" "E9.mp3", "plain.mp3"));
}

}  // namespace
}  // namespace tessaro::testing
