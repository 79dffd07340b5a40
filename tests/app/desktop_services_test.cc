/*
 * Exercises the App services that touch the desktop, the disk and the network: dialogs, file facts
 * and data URLs, deletion, word counts, the bad-words cache and the update check. The fixture
 * gives its tests an App whose home and config folders are scratch ones, with a scripted desktop
 * that answers dialogs and records the requests. The update check talks to an HTTP server run on a
 * loopback port, whose reply the test changes between calls. Version comparison, which decides
 * whether an update is offered, is also checked directly from a table.
 */
#include <gtest/gtest.h>

#include <httplib.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <thread>

#include "app/app.h"
#include "app/custom_sounds.h"
#include "base/crypto.h"
#include "base/semver.h"
#include "bridge/in_process.h"
#include "base/file.h"
#include "support/test_support.h"

namespace tessaro::app {
namespace {

namespace fs = std::filesystem;

// Answers dialogs from a script and remembers what was asked.
struct ScriptedDesktop : Desktop {
  // Handed back for every request until the test changes it; an empty list stands for a cancelled
  // dialog.
  std::vector<std::string> answer;
  // In the order asked, so back() is the latest request.
  std::vector<DialogRequest> asked;
  Result<std::vector<std::string>> choose(const DialogRequest& r) override {
    asked.push_back(r);
    return answer;
  }
};

// The members are built in the order written: scratch folder, then the variables that point into
// it, then App.
struct Services : ::testing::Test {
  testing::TempDir home;
  testing::ScopedEnv h{"HOME", home.path().string()};
  testing::ScopedEnv c{"XDG_CONFIG_HOME", (home / "config").string()};
  App app;
  std::shared_ptr<ScriptedDesktop> desktop = std::make_shared<ScriptedDesktop>();
  void SetUp() override { app.attach_desktop(desktop); }
};

TEST_F(Services, DialogsUseTheirTitlesFiltersAndSuggestedNames) {
  desktop->answer = {"/music/a.mp3"};
  EXPECT_EQ(app.SelectAudioFile().value(), "/music/a.mp3");
  EXPECT_EQ(desktop->asked[0].title, "Select Audio File");
  EXPECT_EQ(desktop->asked[0].filters[0].pattern, "*.mp3;*.wav;*.opus");

  // A path keeps its folder only when a file can be made there; otherwise the bare name.
  const std::string dir = (home / "dir.v2").string();
  // The dot in "dir.v2" must not be taken for the start of an extension: dir.v2/track becomes
  // dir.v2/track.mp3, not dir.mp3.
  fs::create_directories(dir);
  // A plain file used as a folder below: nothing can be created under it, so the suggestion falls
  // back to the bare name.
  testing::write_text(home / "plain", "x");
  struct {
    std::string given, format, want;
  } names[] = {{"song.final.wav", "opus", "song.final.opus"},
               {"noext", "mp3", "noext.mp3"},
               {dir + "/track", "", dir + "/track.mp3"},
               {dir + "/gone/Song (edited).mp3", "opus", "Song (edited).opus"},
               {(home / "plain" / "Song.mp3").string(), "mp3", "Song.mp3"},
               {"C:\\x.y\\song.wav", "opus", "C:\\x.y\\song.opus"}};
  for (auto& n : names) {
    ASSERT_TRUE(app.SelectSaveFile(n.given, n.format));
    EXPECT_EQ(desktop->asked.back().suggested_name, n.want) << n.given;
    EXPECT_EQ(desktop->asked.back().title, "Save Edited Audio");
  }
  // Relies on the last row of the table asking for opus.
  EXPECT_EQ(desktop->asked.back().filters[0].display_name, "Opus Files (*.opus)");
  // A folder the user may not write to; root may write anywhere, so there it stays.
  const auto locked = home / "locked";
  fs::create_directories(locked);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  ASSERT_TRUE(app.SelectSaveFile((locked / "Song.mp3").string(), "mp3"));
  EXPECT_EQ(desktop->asked.back().suggested_name, ::geteuid() == 0 ? (locked / "Song.mp3").string() : "Song.mp3");
  fs::permissions(locked, fs::perms::owner_all);

  desktop->answer = {};
  // A cancelled folder dialog is a success with an empty string, not an error.
  EXPECT_EQ(app.SelectBatchOutputDir().value(), "");
  EXPECT_EQ(desktop->asked.back().kind, DialogRequest::Kind::OpenFolder);

  // An App with no desktop attached has nobody to ask and must return an error.
  App bare;
  auto r = bare.SelectAudioFilesForBatch();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "app instance not initialized");
}

TEST_F(Services, FileStatsHashAndAudioData) {
  auto song = home / "Song.OPUS";
  // 1,572,864 bytes is 1.5 * 1,048,576, so size_mb counts in units of 1024 * 1024. The upper-case
  // extension checks that the type is found whatever the case.
  testing::write_text(song, std::string(1572864, 'a'));
  auto stats = app.GetFileStats(song.string()).value();
  EXPECT_EQ(stats.size_bytes, 1572864);
  EXPECT_DOUBLE_EQ(stats.size_mb, 1.5);
  EXPECT_EQ(app.GetFileHash(song.string()).value(), hex_encode(sha256(std::string(1572864, 'a'))));
  // "YWFh" is base64 for "aaa", the first three bytes of the file.
  EXPECT_TRUE(app.GetAudioData(song.string()).value().starts_with("data:audio/ogg;base64,YWFh"));

  struct {
    const char* name;
    std::string want;
  } types[] = {{"x.m4a", "data:audio/mp4;base64,"}, {"x.wav", "data:audio/wav;base64,"},
               {"x.flac", "data:audio/flac;base64,"}, {"noext", "data:audio/mpeg;base64,"},
               {"x.ogg", "data:audio/ogg;base64,"}};
  for (auto& t : types) {
    // With an empty file the URL ends at the comma, so the whole string can be compared. A name
    // without an extension falls back to audio/mpeg.
    testing::write_text(home / t.name, "");
    EXPECT_EQ(app.GetAudioData((home / t.name).string()).value(), t.want) << t.name;
  }
  auto missing = (home / "gone.mp3").string();
  EXPECT_EQ(app.GetFileStats(missing).error().text(), "error getting file stats: stat " + missing + ": no such file or directory");
  EXPECT_EQ(app.GetAudioData(missing).error().text(), "error accessing file: stat " + missing + ": no such file or directory");
  EXPECT_TRUE(app.GetFileHash(missing).error().text().starts_with("error reading file for hash: "));
}

// The peak resident memory of this process so far, in MiB.
long peak_rss_mib() {
  // Linux reports ru_maxrss in KiB, hence the division by 1024. It is a high-water mark and does
  // not go down when memory is freed.
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

TEST_F(Services, HashAndAudioDataOfPipesFoldersAndLargeFiles) {
  // A pipe or a folder gives an error at once instead of a reader waiting in open() for good.
  ASSERT_EQ(::mkfifo((home / "pipe.mp3").c_str(), 0600), 0);
  fs::create_directories(home / "folder.mp3");
  for (const fs::path& odd : {home / "pipe.mp3", home / "folder.mp3"}) {
    // Run on another thread, so that a call stuck in open() shows up as a failure after 20 s
    // instead of hanging the test program.
    auto call = std::async(std::launch::async, [&] {
      return std::pair{app.GetFileHash(odd.string()), app.GetAudioData(odd.string())};
    });
    if (call.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << odd << ": the call did not return";
      // Opening the write end is what a reader blocked in open() waits for; without it get() below
      // would wait too. O_NONBLOCK makes this open fail at once when no reader is there.
      for (int i = 0; i < 2; ++i) ::close(::open(odd.c_str(), O_WRONLY | O_NONBLOCK));  // lets a blocked open() go
    }
    auto [hash, data] = call.get();
    ASSERT_FALSE(hash);
    EXPECT_EQ(hash.error().text(), "error reading file for hash: " + odd.string() + " is not a regular file");
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error().text(), "error accessing file: " + odd.string() + " is not a regular file");
  }

  // A 300 MB song is hashed in the memory of a block, and is not sent whole as a data URL.
  const auto big = home / "long.wav";
  // 314,572,800 bytes, well over the 64 MiB limit for data URLs.
  constexpr uint64_t kBig = uint64_t{300} << 20;
  {
    // Just four bytes are written; truncate then extends the file, and the added part reads as
    // zeros. The block closes the file before it is measured.
    auto f = File::open(big, File::Mode::WriteTruncate);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write_all("RIFF"));
    ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kBig)), 0);
  }
  // Because the peak cannot fall, the growth seen below is what the two calls added. Holding the
  // whole file would add about 300 MiB and break the limit of 100.
  const long before = peak_rss_mib();
  auto hash = app.GetFileHash(big.string());
  auto data = app.GetAudioData(big.string());
  EXPECT_LT(peak_rss_mib() - before, 100) << before << " MiB before";
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().text(), "error accessing file: " + big.string() +
                                     " is 300 MiB; audio over 64 MiB is played by address, not sent whole");
  ASSERT_TRUE(hash) << hash.error().text();
  // Built after the memory check on purpose: this string alone would push the peak past the limit.
  // Replacing four bytes by four keeps its length equal to the file's.
  std::string whole(kBig, '\0');
  whole.replace(0, 4, "RIFF");
  EXPECT_EQ(*hash, hex_encode(sha256(whole)));
}

TEST_F(Services, DeleteFileRules) {
  EXPECT_EQ(app.DeleteFile("").error().text(), "empty path");
  auto missing = home / "none.mp3";
  EXPECT_EQ(app.DeleteFile(missing.string()).error().text(),
            "error accessing file: stat " + missing.string() + ": no such file or directory");
  testing::write_text(home / "out.mp3", "x");
  // The current folder belongs to the whole process, so it is put back for the tests that follow.
  auto old = fs::current_path();
  fs::current_path(home.path());
  EXPECT_TRUE(app.DeleteFile("out.mp3"));  // relative paths are made absolute
  fs::current_path(old);
  EXPECT_FALSE(fs::exists(home / "out.mp3"));
}

TEST_F(Services, StatsCountUnderOneLock) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Each thread adds 125 of either spelling, so four threads give 500 each. Thread 0 alone
      // marks its words as edited, which gives 250. A lost update would make a count come out
      // lower.
      for (int i = 0; i < 250; ++i) app.CollectStats(i % 2 ? "Word" : "word", t == 0);
    });
  for (auto& t : threads) t.join();
  app.CollectStats("rare", false);
  auto s = app.GetStats();
  EXPECT_EQ(s.edited_words_count, 250);
  EXPECT_EQ(s.word_counts["word"], 500);
  EXPECT_EQ(s.word_counts["Word"], 500);
  auto ws = app.GetWordStats();
  ASSERT_EQ(ws.size(), 3u);
  // Being last with a count of 1 shows that the list runs from frequent to rare.
  EXPECT_EQ(ws.back().word, "rare");
  EXPECT_EQ(ws.back().count, 1);
}

TEST_F(Services, BadWordsCacheIsReplacedWhole) {
  ASSERT_TRUE(app.SaveBadWordsCache({"b", "a"}));
  // The second, empty save must leave an empty array: the old words are neither kept nor merged,
  // and the field is not null.
  ASSERT_TRUE(app.SaveBadWordsCache({}));
  auto dir = home / ".tessaro" / "cache";
  auto doc = json::parse(testing::read_text(dir / "badwords.json"));
  EXPECT_EQ(doc["words"], json::array());
  EXPECT_TRUE(std::regex_match(doc["fetched_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)")))
      << doc["fetched_at"];
  // One entry in the folder means that no temporary file was left beside the cache.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  EXPECT_EQ(file_mode(dir / "badwords.json").value(), 0644u);
}

// A release server on loopback whose manifest the test sets.
struct ReleaseServer {
  httplib::Server server;
  // The handler reads manifest and status on a server thread without a lock, so change them
  // between checks, not while one is running.
  std::string manifest;
  int status = 200;
  // Atomic because the handler counts on a server thread while the test reads.
  std::atomic<int> requests{0};
  int port = 0;
  std::thread thread;
  ReleaseServer() {
    server.Get("/desktop/latest/manifest.json", [this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.status = status;
      res.set_content(manifest, "application/json");
    });
    // Binding comes first so that the port is known before the thread starts. The constructor then
    // waits until the server runs, so a test can send a request straight away.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~ReleaseServer() {
    // stop() makes listen_after_bind() return; joining before it would wait for good.
    server.stop();
    thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

TEST_F(Services, UpdateCheckAgainstALoopbackReleaseServer) {
  ReleaseServer rs;
  // The slash at the end must not be doubled in the addresses built from it; the download URL
  // checked below has a single one.
  testing::ScopedEnv env("TESSARO_RELEASES_URL", rs.url() + "/");
  auto ctx = Context::background();
  app.app_version = "v1.2.31";

  // Grows a JSON object to exactly `size` bytes. It drops the closing brace and adds a "pad"
  // member, whose 8 bytes before the filler and 2 after make up the 10. The 21-byte manifest below
  // becomes 20, and 20 + 10 + 4066 of filler is 4096.
  auto padded = [](std::string body, size_t size) {
    body.pop_back();
    body += ",\"pad\":\"" + std::string(size - body.size() - 10, 'x') + "\"}";
    return body;
  };
  // Exactly at the limit and still accepted; one byte more is refused below.
  rs.manifest = padded(R"({"version":"v1.10.0"})", 4096);
  ASSERT_EQ(rs.manifest.size(), 4096u);
  auto update = app.CheckForAppUpdate(ctx);
  ASSERT_TRUE(update) << update.error().text();
  ASSERT_TRUE(update->has_value());
  // 1.10.0 is newer than 1.2.31 because 10 > 2 as numbers; compared as text it would be older.
  EXPECT_EQ((*update)->version, "v1.10.0");
  EXPECT_EQ((*update)->download_url, rs.url() + "/desktop/v1.10.0/tessaro-editor-linux-amd64.tar.gz");

  rs.manifest = padded(R"({"version":"v1.10.0"})", 4097);
  EXPECT_EQ(app.CheckForAppUpdate(ctx).error().text(), "desktop update manifest exceeds 4096 bytes");

  // The running version itself: the check succeeds but offers nothing.
  rs.manifest = R"({"version":"v1.2.31"})";
  auto same = app.CheckForAppUpdate(ctx);
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->has_value());

  // A version without its leading "v" is refused, although it would be newer.
  rs.manifest = R"({"version":"1.2.40"})";
  EXPECT_EQ(app.CheckForAppUpdate(ctx).error().text(), "desktop update manifest has invalid version \"1.2.40\"");

  // The manifest is still the invalid one, so this also shows that the status is looked at before
  // the body.
  rs.status = 404;
  EXPECT_EQ(app.CheckForAppUpdate(ctx).error().text(), "check for desktop updates: manifest returned HTTP 404");

  int before = rs.requests.load();
  app.app_version = "dev";
  EXPECT_EQ(app.CheckForAppUpdate(ctx).error().text(), "update checks are unavailable for this development build (dev)");
  // A development build is turned away before any request is sent.
  EXPECT_EQ(rs.requests.load(), before);
}

TEST(Versions, NumericComparison) {
  struct {
    const char* version;
    const char* minimum;
    bool at_least;
  } cases[] = {{"v1.10.0", "v1.2.31", true}, {"v1.2.31", "v1.10.0", false}, {"v1.2.31", "v1.2.31", true},
               {"0.2.25.1", "0.2.25", true}, {"cli-v0.3.0 (abc)", "v0.2.9", true}, {"1.2", "1.2.1", false},
               {"1.2.3-beta", "1.2.3", false}};
  // Parts compare as numbers from the left. A further part puts a version above its shorter form,
  // so "1.2" is below "1.2.1", and a suffix such as "-beta" does not reach the plain version.
  for (auto& c : cases) EXPECT_EQ(is_version_at_least(c.version, c.minimum), c.at_least) << c.version << " " << c.minimum;
}

}  // namespace
}  // namespace tessaro::app
