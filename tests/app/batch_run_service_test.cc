// Batch runs of the real `tessaro` against the real local service, started and stopped through
// the bound methods as the batch screen calls them.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/app.h"
#include "app/batch_registry.h"
#include "bridge/in_process.h"
#include "local_service.h"
#include "spoken_song.h"
#include "support/test_support.h"
#include "batch_fake_host.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Calls the batch methods through the bridge's method table and gathers the events they cause.
// SetUp fixes the environment first, then builds and binds the app, attaches a bridge over the
// table and subscribes, so the handlers are in place before a test calls anything. The handlers
// append to one shared list under the mutex and wake the condition variable; tests wait on that
// list with a predicate and then judge its order and contents. Faults posted to the service's
// control path decide what a run meets there.
class BatchService : public testing::LocalServiceTest {
 protected:
  void SetUp() override {
    LocalServiceTest::SetUp();
    // The variables must be in place before the App is built below. TMPDIR matters to the first
    // test, which looks through that directory for word lists left behind.
    for (auto [name, value] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"HOME", (tmp / "home").string()},
             {"LOCALAPPDATA", (tmp / "appdata").string()},
             {"TESSARO_DEV_BIN", (testing::build_dir() / "src" / "cli").string()},
             {"TESSARO_CA_FILE", svc->ca_file().string()},
             {"TMPDIR", (tmp / "scratch").string()},
             {"TESSARO_MAX_SONG_MINUTES", std::nullopt}})
      env.push_back(std::make_unique<testing::ScopedEnv>(name, value));
    fs::create_directories(tmp / "scratch");
    app = std::make_unique<app::App>();
    app->bind(table);
    bridge = std::make_shared<bridge::InProcessBridge>(table);
    app->attach_shell(bridge);
    for (const char* name : {"cli:batch:event", "cli:batch:stderr", "cli:batch:exit"})
      bridge->on(name, [this, name](const json& d) {
        std::lock_guard l(mu);
        events.push_back({name, d});
        cv.notify_all();
      });
  }
  // The app goes first, while the event list and its mutex still exist, so an event sent during
  // its destruction still has a place to land.
  void TearDown() override {
    app.reset();
    LocalServiceTest::TearDown();
  }

  // The outcome covers the start alone; how the run ended comes later, in the cli:batch:exit event
  // that carries the same run_id.
  bridge::CallOutcome spawn(const std::vector<fs::path>& songs, const json& options, const std::string& run_id) {
    json paths = json::array();
    for (auto& s : songs) paths.push_back(s.string());
    return bridge->call("main.App.SpawnCLIBatch", json::array({paths, key, svc->url(), options, run_id}));
  }
  // The predicate runs with mu held, so it must not lock mu itself; that is why exits and
  // started_a_file take no lock. False means the condition still did not hold when the limit ran
  // out.
  bool wait_for(const std::function<bool()>& pred, std::chrono::seconds limit = 120s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, pred);
  }
  std::vector<json> exits(const std::string& run_id) {
    std::vector<json> out;
    for (auto& e : events)
      if (e.name == "cli:batch:exit" && e.payload["runId"] == run_id) out.push_back(e.payload);
    return out;
  }
  bool started_a_file() {
    for (auto& e : events)
      if (e.name == "cli:batch:event" && e.payload["event"] == "start") return true;
    return false;
  }
  // Reads the process-wide registry the app uses, not one owned by the fixture. held keeps the
  // lock while the reference into the registry is in use; 0 stands for no running job.
  int running_group() {
    auto& reg = app::process_batch_registry();
    auto held = reg.lock();
    auto& run = reg.running(held);
    return run.job ? run.job->group_id() : 0;
  }
  // The next uploads wait this long, so the run is caught in the middle.
  void slow_uploads(int ms) {
    // With a count of 1 the delay is spent on one prepare request, so a run started later in the
    // same test is not slowed.
    auto r = svc->control("POST", "/control/faults",
                          {{"endpoint", "prepare"}, {"kind", "delay"}, {"delayMs", ms}, {"count", 1}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  fs::path song(const std::string& name) {
    auto p = tmp / name;
    testing::make_bed(p, 3, 0.3);
    return p;
  }

  std::vector<std::unique_ptr<testing::ScopedEnv>> env;
  bridge::MethodTable table;
  std::unique_ptr<app::App> app;
  std::shared_ptr<bridge::InProcessBridge> bridge;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<testing::Event> events;
};

TEST_F(BatchService, ThreeSongsStreamInOrderWithTheRunId) {
  // One of the two words is on the run's badWords list, so a song with this result should report
  // words_muted as 1. The count of 3 below serves one such result to each song.
  json words = json::array({{{"word", "hello"}, {"start", 0.5}, {"end", 0.9}, {"confidence", 0.9}},
                            {{"word", "damn"}, {"start", 1.5}, {"end", 1.9}, {"confidence", 0.9}}});
  auto r = svc->control("POST", "/control/faults",
                        {{"endpoint", "job"}, {"kind", "result"}, {"resultText", "hello damn"}, {"words", words},
                         {"count", 3}});
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<fs::path> songs = {song("c.mp3"), song("a.mp3"), song("b.wav")};
  fs::create_directories(tmp / "out");
  json options = {{"outputDir", (tmp / "out").string()}, {"badWords", {"damn"}}, {"effect", "beep"},
                  {"deleteSource", true}};
  auto call = spawn(songs, options, "run-three");
  ASSERT_TRUE(call.ok()) << call.error;
  ASSERT_TRUE(wait_for([&] { return !exits("run-three").empty(); }));
  EXPECT_EQ(exits("run-three"), (std::vector<json>{{{"code", 0}, {"runId", "run-three"}}}));

  std::vector<json> progress;
  for (auto& e : events)
    if (e.name == "cli:batch:event") progress.push_back(e.payload);
  // One meta, a start and a done for each of three songs, and one batch_complete make 1 + 6 + 1 =
  // 8; progress events may add to that.
  ASSERT_GE(progress.size(), 8u);
  EXPECT_EQ(progress.front()["event"], "meta");
  EXPECT_EQ(progress.back()["event"], "batch_complete");
  EXPECT_EQ(progress.back()["succeeded"], 3);
  // Indexes follow the paths' text order; each file starts before it is done.
  const std::vector<std::string> by_index = {songs[1].string(), songs[2].string(), songs[0].string()};
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    // Gives the position of the first such event in arrival order, or -1 when there is none, so
    // comparing two positions compares times.
    auto at = [&](const std::string& ev) {
      for (size_t k = 0; k < progress.size(); ++k)
        if (progress[k]["event"] == ev && progress[k]["index"] == i) return static_cast<long>(k);
      return -1L;
    };
    // With start at 0 or later, a done that comes after it cannot be -1, which makes the lookup
    // below valid.
    ASSERT_GE(at("start"), 0);
    ASSERT_GT(at("done"), at("start"));
    const json& done = progress[at("done")];
    EXPECT_EQ(done["file"], by_index[i - 1]);
    EXPECT_EQ(done["words_muted"], 1);
    EXPECT_TRUE(fs::exists(done["output"].get<std::string>()));
    EXPECT_EQ(progress[at("start")]["total"], 3);
  }
  // The word list the editor wrote for the tool is gone with the run.
  for (auto& entry : fs::directory_iterator(tmp / "scratch"))
    EXPECT_FALSE(entry.path().filename().string().starts_with("tessaro-badwords-")) << entry.path();
}

TEST_F(BatchService, AbortMidRunThenStartAgain) {
  slow_uploads(5000);
  auto call = spawn({song("a.mp3")}, {{"badWords", {"damn"}}}, "run-1");
  ASSERT_TRUE(call.ok()) << call.error;
  ASSERT_TRUE(wait_for([&] { return started_a_file(); }));
  const int group = running_group();
  ASSERT_GT(group, 0);
  EXPECT_FALSE(testing::group_members(group).empty());
  auto second = spawn({song("b.mp3")}, json::object(), "run-2");
  EXPECT_EQ(second.error, "a batch is already running");

  auto abort = bridge->call("main.App.AbortCLIBatch", json::array());
  ASSERT_TRUE(abort.ok()) << abort.error;
  ASSERT_TRUE(wait_for([&] { return !exits("run-1").empty(); }));
  EXPECT_TRUE(testing::group_ends(group)) << "left: " << testing::group_members(group).size();
  EXPECT_EQ(exits("run-1"), (std::vector<json>{{{"code", -1}, {"runId", "run-1"}}}));
  EXPECT_EQ(exits("run-2"), (std::vector<json>{{{"code", -2}, {"runId", "run-2"}}}));

  // Once the run is released a new one starts.
  ASSERT_TRUE(wait_for([] { return !app::process_batch_registry().pending_or_running(); }, 10s));
  auto quick = svc->control("POST", "/control/faults",
                            {{"endpoint", "job"}, {"kind", "result"}, {"resultText", ""}, {"words", json::array()}});
  ASSERT_EQ(quick.status, 200) << quick.body;
  auto again = spawn({song("c.mp3")}, {{"badWords", {"damn"}}, {"dryRun", true}}, "run-3");
  ASSERT_TRUE(again.ok()) << again.error;
  ASSERT_TRUE(wait_for([&] { return !exits("run-3").empty(); }));
  EXPECT_EQ(exits("run-3")[0]["code"], 0);
  // Looked at again after another whole run, so a late second exit for run-1 would show.
  EXPECT_EQ(exits("run-1").size(), 1u);
}

TEST_F(BatchService, ShutdownHookEndsARunningBatch) {
  slow_uploads(5000);
  auto call = spawn({song("a.mp3")}, {{"badWords", {"damn"}}}, "run-s");
  ASSERT_TRUE(call.ok()) << call.error;
  ASSERT_TRUE(wait_for([&] { return started_a_file(); }));
  const int group = running_group();
  ASSERT_GT(group, 0);
  // The hook is called while the app is still alive, so the exit event can still reach the bridge;
  // it carries -1, the same code as an abort.
  app->shutdown_hook();
  ASSERT_TRUE(wait_for([&] { return !exits("run-s").empty(); }, 20s));
  EXPECT_EQ(exits("run-s")[0]["code"], -1);
  EXPECT_TRUE(testing::group_ends(group)) << "left: " << testing::group_members(group).size();
}

TEST_F(BatchService, InstrumentalAvailabilityWords) {
  struct Case {
    json fault;
    std::string word;  // empty: the call fails
  };
  auto answer = [](json a) { return json{{"endpoint", "instrumental-preflight"}, {"kind", "availability"}, {"answer", a}}; };
  // Three rows share the reason not-eligible and differ in their flags: an empty free pool or a
  // hit cap gives a more exact word than the reason. A 404 reads as disabled, and word-limit, a
  // reason with no word of its own here, makes the call fail.
  const std::vector<Case> cases = {
      {answer({{"allowed", true}, {"enabled", true}, {"planAllowed", true}, {"fairUseCapHit", false}, {"reason", nullptr}}),
       "available"},
      {{{"endpoint", "instrumental-preflight"}, {"kind", "status"}, {"status", 404}}, "disabled"},
      {answer({{"allowed", false}, {"reason", "not-eligible"}, {"freePoolEmpty", true}}), "free-pool-empty"},
      {answer({{"allowed", false}, {"reason", "not-eligible"}, {"planAllowed", true}, {"fairUseCapHit", true}}),
       "cap-reached"},
      {answer({{"allowed", false}, {"reason", "not-eligible"}, {"planAllowed", false}, {"fairUseCapHit", false}}),
       "not-eligible"},
      {answer({{"allowed", false}, {"reason", "insufficient-credits"}}), "insufficient-credits"},
      {answer({{"allowed", false}, {"reason", "word-limit"}}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault.dump());
    auto r = svc->control("POST", "/control/faults", c.fault);
    ASSERT_EQ(r.status, 200) << r.body;
    auto out = bridge->call("main.App.GetBatchInstrumentalAvailability", json::array({key, svc->url()}));
    if (c.word.empty()) EXPECT_EQ(out.error, "Instrumental availability could not be verified");
    else EXPECT_EQ(out.result, c.word) << out.error;
  }
}

}  // namespace
}  // namespace tessaro
