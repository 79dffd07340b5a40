#include "effects/words.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/text.h"
#include "proc/subprocess.h"
#include "support/test_support.h"

namespace tessaro::effects {
namespace {

TEST(WindowForWord, MarginsClampingAndRefusals) {
  struct Case {
    std::string action;
    double start, end;
    bool ok;
    Window want;
  } cases[] = {
      {"beep", 0.05, 0.3, true, {0, 0.4}},
      {"reverse", 10.0, 10.5, true, {9.75, 10.75}},
      {"mute", 1.0, 2.0, true, {0.9, 2.1}},
      {"", 1.0, 2.0, true, {0.9, 2.1}},
      {"beep", 1.0, 1.0, false, {}},
      {"beep", 2.0, 1.0, false, {}},
      {"beep", NAN, 1.0, false, {}},
      {"beep", 0.0, INFINITY, false, {}},
  };
  for (const auto& c : cases) {
    Window w;
    bool ok = window_for_word(c.action, c.start, c.end, w);
    EXPECT_EQ(ok, c.ok) << c.action << " " << c.start << "-" << c.end;
    if (ok) {
      EXPECT_DOUBLE_EQ(w.start, c.want.start);
      EXPECT_DOUBLE_EQ(w.end, c.want.end);
    }
  }
}

TEST(MergeWindows, TouchingWithinTenMillisecondsMerge) {
  struct Case {
    std::vector<Window> in, want;
  } cases[] = {
      {{}, {}},
      {{{1.0, 2.0}, {2.005, 3.0}}, {{1.0, 3.0}}},
      {{{1.0, 2.0}, {2.02, 3.0}}, {{1.0, 2.0}, {2.02, 3.0}}},
      {{{1.0, 4.0}, {2.0, 3.0}}, {{1.0, 4.0}}},
      {{{5.0, 6.0}, {1.0, 2.0}, {1.5, 2.5}}, {{1.0, 2.5}, {5.0, 6.0}}},
  };
  for (auto& c : cases) EXPECT_EQ(merge_windows(c.in), c.want);
}

TEST(ProtectedWindows, SkipsRefusedWordsAndTreatsUnknownActionsAlike) {
  std::vector<ReducedWord> words{{1.0, 1.5, "beep"}, {3.0, 3.0, "mute"}, {1.55, 2.0, "whatever"}, {5, 5.4, "reverse"}};
  EXPECT_EQ(protected_windows(words), (std::vector<Window>{{0.9, 2.1}, {4.75, 5.65}}));
}

TEST(MuteVolumeExpression, TwoWindowsExampleAndEmpty) {
  EXPECT_EQ(mute_volume_expression({{1.4, 2.1}, {5.0, 5.6}}),
            "if(between(t,1.400000,2.100000)+between(t,5.000000,5.600000),0,1)");
  EXPECT_EQ(mute_volume_expression({}), "1");
  EXPECT_EQ(mute_volume_expression({{2, 1}, {NAN, 3}}), "1");
}

std::vector<Window> spaced_windows(size_t n) {
  std::vector<Window> w;
  for (size_t i = 0; i < n; ++i) w.push_back({i * 0.01, i * 0.01 + 0.004});
  return w;
}

TEST(MuteVolumeExpression, StaysFlatUpToTheLimitAndNestsAbove) {
  auto flat = mute_volume_expression(spaced_windows(kFlatTermLimit));
  EXPECT_EQ(flat.find(")+("), std::string::npos);
  auto nested = mute_volume_expression(spaced_windows(kFlatTermLimit + 1));
  EXPECT_EQ(nested.rfind("if((", 0), 0u);
  EXPECT_NE(nested.find(")+("), std::string::npos);
  // Every window still appears exactly once, in order.
  size_t pos = 0;
  auto many = spaced_windows(1000);
  auto text = mute_volume_expression(many);
  for (const auto& w : many) {
    pos = text.find(format("between(t,%.6f,%.6f)", {w.start, w.end}), pos);
    ASSERT_NE(pos, std::string::npos);
  }
}

// Runs the expression in a per-frame volume filter over 12 s of tone; true when FFmpeg
// accepts it. The graph goes through a script file: 5000 windows exceed argv limits.
bool ffmpeg_accepts(const std::string& expression) {
  testing::TempDir dir;
  testing::write_text(dir / "graph.txt", "[0:a]volume='" + expression + "':eval=frame[out]");
  auto r = proc::run(Context::background(),
                     {"/usr/bin/ffmpeg", "-hide_banner", "-v", "error", "-f", "lavfi", "-i", "sine=d=1",
                      "-filter_complex_script", (dir / "graph.txt").string(), "-map", "[out]", "-f", "null", "-"});
  return r.ok();
}

std::string flat_expression(size_t n) {
  std::vector<std::string> terms;
  for (const auto& w : spaced_windows(n)) terms.push_back(format("between(t,%.6f,%.6f)", {w.start, w.end}));
  return "if(" + join(terms, "+") + ",0,1)";
}

TEST(MuteVolumeExpression, RealFfmpegAcceptsEveryBuiltSize) {
  // Where FFmpeg 5.1 draws the line for one flat sum, and why the builder nests below it.
  EXPECT_TRUE(ffmpeg_accepts(flat_expression(99)));
  EXPECT_FALSE(ffmpeg_accepts(flat_expression(100)));
  static_assert(kFlatTermLimit < 99);
  for (size_t n : {size_t(1), kFlatTermLimit, kFlatTermLimit + 1, size_t(150), size_t(1000), size_t(4096),
                   size_t(5000)})
    EXPECT_TRUE(ffmpeg_accepts(mute_volume_expression(spaced_windows(n)))) << n << " windows";
}

}  // namespace
}  // namespace tessaro::effects
