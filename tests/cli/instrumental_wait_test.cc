// The batch tool's wait for pieces the service keeps "pending", run in-process against the
// real local service. The wait's bound is the editor's 49 minutes, so the cloud client's
// clock here is real time plus every sleep it skipped: the transcription's queue and polls
// still see time pass, and the piece wait reaches its bound in seconds.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <mutex>
#include <thread>

#include "cli/clean_file.h"
#include "cloud/httpretry.h"
#include "cloud/instrumental.h"
#include "local_service.h"
#include "spoken_song.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
namespace httpretry = cloud::httpretry;

struct Collect : cli::EventSink {
  void emit(const BatchProgress& p) override {
    std::lock_guard l(mu);
    events.push_back(p);
    if (on_event) on_event(p);
  }
  std::function<void(const BatchProgress&)> on_event;
  std::vector<BatchProgress> of(const std::string& name) {
    std::lock_guard l(mu);
    std::vector<BatchProgress> out;
    for (const auto& e : events)
      if (e.event == name) out.push_back(e);
    return out;
  }
  std::mutex mu;
  std::vector<BatchProgress> events;
};

class SkippedSleeps {
 public:
  SkippedSleeps() {
    httpretry::set_now_hook([this] { return std::chrono::system_clock::now() + skipped(); });
    httpretry::set_sleep_hook([this](const Ctx& ctx, httpretry::Duration d) -> Result<> {
      // A moment of real time, so nothing spins on the service.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (ctx && ctx->done()) return fail(*ctx->err());
      skipped_ns_ += d.count();
      return {};
    });
  }
  ~SkippedSleeps() {
    httpretry::set_now_hook(nullptr);
    httpretry::set_sleep_hook(nullptr);
  }
  std::chrono::nanoseconds skipped() const { return std::chrono::nanoseconds(skipped_ns_.load()); }

 private:
  std::atomic<int64_t> skipped_ns_{0};
};

class InstrumentalWait : public testing::LocalServiceTest {};

TEST_F(InstrumentalWait, APendingPieceEndsAtTheBoundWithTheWordMutedAndTheReasonSaid) {
  testing::ScopedEnv ca("TESSARO_CA_FILE", svc->ca_file().string());
  testing::ScopedEnv scratch("TMPDIR", tmp.path().string());
  auto control = [&](const json& rule) {
    auto r = svc->control("POST", "/control/faults", rule);
    ASSERT_EQ(r.status, 200) << r.body;
  };
  json words = json::array({{{"word", "hello"}, {"start", 0.5}, {"end", 0.9}, {"confidence", 0.9}},
                            {{"word", "damn"}, {"start", 1.5}, {"end", 1.9}, {"confidence", 0.9}}});
  control({{"endpoint", "job"}, {"kind", "result"}, {"resultText", "hello damn"}, {"words", words}, {"count", 20}});
  control({{"endpoint", "instrumental-ensure"}, {"kind", "pending"}, {"count", 5}});
  control({{"endpoint", "instrumental-status"}, {"kind", "pending"}, {"count", 100000}});
  control({{"endpoint", "instrumental-pieces"}, {"kind", "pending"}, {"count", 100000}});
  const fs::path song = tmp / "song.wav";
  testing::make_bed(song, 3, 0.3);

  cli::BatchSetup setup;
  setup.options.effect = "instrumental";
  setup.options.output_dir = (tmp / "out").string();
  setup.env.api_key = key;
  setup.env.base_url = svc->url();
  setup.words = effects::WordList({"damn"});
  Collect sink;
  setup.sink = &sink;

  SkippedSleeps clock;
  // The transcription's queue waits move the clock too; the bound counts from the piece wait.
  std::mutex wait_mu;
  std::optional<std::chrono::system_clock::time_point> wait_began;
  sink.on_event = [&](const BatchProgress& p) {
    std::lock_guard l(wait_mu);
    if (p.stage == "preparing_instrumental" && !wait_began) wait_began = httpretry::now();
  };
  const auto began = std::chrono::steady_clock::now();
  int muted = 0;
  ASSERT_TRUE(cli::clean_file(Context::background(), setup, {1, 1, song.string()}, &muted));
  const auto real = std::chrono::steady_clock::now() - began;

  auto fallback = sink.of("instrumental_fallback");
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].reason, "instrumental_pending");
  EXPECT_EQ(fallback[0].count, 1);
  auto done = sink.of("done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].words_muted, 1);
  EXPECT_TRUE(fs::exists(done[0].output));
  // It waited the whole bound and not a poll longer.
  ASSERT_TRUE(wait_began);
  const auto waited = httpretry::now() - *wait_began;
  EXPECT_GE(waited, cloud::kInstrumentalRenderBound);
  EXPECT_LE(waited, cloud::kInstrumentalRenderBound + std::chrono::seconds(30));
  EXPECT_LT(real, std::chrono::minutes(3));
}

}  // namespace
}  // namespace tessaro
