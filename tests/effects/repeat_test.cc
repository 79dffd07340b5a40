/*
 * Checks how a clean passage, the donor, is found to fill a "repeat" word. A tempo plan comes
 * first; with it the search tries the same spot whole bars away, and failing that it takes the
 * nearest clean gap. choose_repeat_donor joins the two searches, which are also tested alone. The
 * last test compares DonorSearch, prepared once per set of windows, with a slow search written
 * straight from the rules. Times are in seconds and a bar is four beats.
 */
#include "effects/repeat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace tessaro::effects {
namespace {

RepeatPlan tagged(double bpm, double duration = 0) { return new_repeat_plan(std::nullopt, bpm, duration); }

TEST(RepeatPlan, TagWinsWhenPlausibleElseEstimateElseNothing) {
  auto p = tagged(128, 200);
  EXPECT_EQ(p.source, "id3-tbpm");
  // 60 / 128 = 0.46875 s per beat. Confidence stays 0 because it describes an estimate, not a tag.
  EXPECT_DOUBLE_EQ(p.beat_period, 0.46875);
  EXPECT_DOUBLE_EQ(p.bpm, 128);
  EXPECT_DOUBLE_EQ(p.confidence, 0);
  EXPECT_DOUBLE_EQ(p.duration, 200);
  EXPECT_EQ(p.describe(), "repeat tempo: ID3 TBPM 128.00 BPM");

  TempoEstimate est{100, 0.6, 0.4567};
  // These tags are implausible or not finite, so the estimate is used. Tags of 50 and 220 below
  // are still accepted even though an estimate is at hand.
  for (double tag : std::initializer_list<double>{40.0, 240.0, NAN, INFINITY, 0.0}) {
    auto e = new_repeat_plan(est, tag, 12);
    EXPECT_EQ(e.source, "estimated") << tag;
    EXPECT_DOUBLE_EQ(e.beat_period, 0.6);
    EXPECT_EQ(e.describe(), "repeat tempo: estimated 100.00 BPM (confidence 0.46)");
  }
  EXPECT_EQ(new_repeat_plan(est, 50, 0).source, "id3-tbpm");
  EXPECT_EQ(new_repeat_plan(est, 220, 0).source, "id3-tbpm");

  auto none = new_repeat_plan(std::nullopt, NAN, 33);
  EXPECT_EQ(none.source, "");
  EXPECT_EQ(none.beat_period, 0);
  EXPECT_DOUBLE_EQ(none.duration, 33);
  EXPECT_EQ(none.describe(), "repeat tempo: none (nearest clean gap)");
  // A zero period would make every bar zero long, so such an estimate counts as no tempo.
  EXPECT_EQ(new_repeat_plan(TempoEstimate{0, 0, 1}, NAN, 0).source, "") << "an estimate without a period";
}

TEST(RepeatChoice, Descriptions) {
  EXPECT_EQ((RepeatChoice{-2, 26.25, 26.85}).describe(), "repeat donor: 2 bar(s) back [26.250-26.850]");
  EXPECT_EQ((RepeatChoice{1, 31.875, 32.475}).describe(), "repeat donor: 1 bar(s) forward [31.875-32.475]");
  EXPECT_EQ((RepeatChoice{0, 1, 1.5}).describe(), "repeat donor: fallback nearest clean gap [1.000-1.500]");
}

TEST(ChooseRepeatDonor, OneBarBackAt128Bpm) {
  // Word 30.1-30.5, edit window 30.0-30.6, bar 1.875 s.
  std::vector<Window> prot{{30.0, 30.6}};
  auto c = choose_repeat_donor(prot, tagged(128), 30.0, 30.6, 31.2);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->bars, -1);
  // One bar is 4 * 0.46875 = 1.875 s, and 30.0 - 1.875 = 28.125. The donor keeps the 0.6 s length
  // of the edit window.
  EXPECT_DOUBLE_EQ(c->start, 28.125);
  EXPECT_DOUBLE_EQ(c->end, 28.725);
  EXPECT_EQ(c->describe(), "repeat donor: 1 bar(s) back [28.125-28.725]");
}

TEST(ChooseRepeatDonor, PreferenceOrderBackThenForward) {
  const double bar = 1.875;
  auto edited = [&](std::initializer_list<int> bars) {
    std::vector<Window> w{{30.0, 30.6}};
    // Puts a 0.1 s edit inside the 0.6 s donor that lies b bars away. An overlap that small is
    // enough to rule the donor out.
    for (int b : bars) w.push_back({30.0 + b * bar + 0.2, 30.0 + b * bar + 0.3});
    return w;
  };
  struct Case {
    std::initializer_list<int> blocked;
    // The nearest bar back wins, then up to four bars back, and only then forward. In the last
    // case all four back and two forward are blocked, which leaves 3.
    int want;
  } cases[] = {{{}, -1}, {{-1}, -2}, {{-1, -2}, -3}, {{-1, -2, -3}, -4}, {{-1, -2, -3, -4}, 1},
               {{-1, -2, -3, -4, 1, 2}, 3}};
  for (const auto& c : cases) {
    auto got = aligned_donor(edited(c.blocked), tagged(128, 100), 30.0, 30.6, 31.2);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bars, c.want);
  }
  // Near the start only forward bars fit; the song's duration bounds the forward search.
  auto start = aligned_donor({{1.0, 1.6}}, tagged(128, 100), 1.0, 1.6, 2.2);
  // One bar back would start at -0.875, before the song. The forward donor ends at 3.475, beyond
  // the search end of 2.2, and is still accepted because a known duration replaces that limit. A
  // duration of 2.0 therefore rejects it.
  ASSERT_TRUE(start);
  EXPECT_EQ(start->bars, 1);
  EXPECT_FALSE(aligned_donor({{1.0, 1.6}}, tagged(128, 2.0), 1.0, 1.6, 2.2));
  // Without a duration the search end is the limit.
  EXPECT_FALSE(aligned_donor({{1.0, 1.6}}, tagged(128, 0), 1.0, 1.6, 3.0));
  // The donor's end at 3.475 fits under 3.5 but not under the 3.0 above.
  EXPECT_TRUE(aligned_donor({{1.0, 1.6}}, tagged(128, 0), 1.0, 1.6, 3.5));
  // No tempo or a too short window: nothing aligned.
  EXPECT_FALSE(aligned_donor({}, RepeatPlan{}, 30.0, 30.6, 40));
  // The window is 5 ms long, under the 10 ms minimum.
  EXPECT_FALSE(aligned_donor({}, tagged(128), 30.0, 30.005, 40));
}

TEST(ChooseRepeatDonor, DonorIsWidenedToWholeMilliseconds) {
  auto c = aligned_donor({}, tagged(128, 100), 10.0004, 10.5004, 20);
  ASSERT_TRUE(c);
  // One bar back gives 8.1254 to 8.6254. The start is rounded down and the end up, so the donor
  // may be slightly longer than the word but never shorter.
  EXPECT_DOUBLE_EQ(c->start, 8.125);
  EXPECT_DOUBLE_EQ(c->end, 8.626);
}

TEST(CleanGaps, BetweenAroundAndAfterWindows) {
  EXPECT_EQ(clean_gaps({{1, 2}, {3, 4}}, 6), (std::vector<Window>{{0, 1}, {2, 3}, {4, 6}}));
  EXPECT_EQ(clean_gaps({{0, 2}, {2, 4}}, 4), std::vector<Window>{});
  EXPECT_EQ(clean_gaps({{0, 2}}, 1), std::vector<Window>{});
  EXPECT_EQ(clean_gaps({}, 3), (std::vector<Window>{{0, 3}}));
  EXPECT_EQ(clean_gaps({{1, 2}}, 0), std::vector<Window>{});
  EXPECT_EQ(clean_gaps({{1, 2}}, NAN), std::vector<Window>{});
  // The second window lies inside the first, so the end reached so far must not move back from 5
  // to 3; otherwise 3 to 5 would be reported as clean.
  EXPECT_EQ(clean_gaps({{1, 5}, {2, 3}}, 6), (std::vector<Window>{{0, 1}, {5, 6}}));
}

TEST(FindRepeatDonor, NearestCleanGap) {
  // The latest gap before the word, its last D seconds.
  auto d = find_repeat_donor({{2, 3}, {5, 5.5}}, 5, 5.5, 6);
  ASSERT_TRUE(d);
  // The clean gap runs from 3 to 5 and the word needs 0.5 s, so the part touching the word is
  // taken.
  EXPECT_DOUBLE_EQ(d->start, 4.5);
  EXPECT_DOUBLE_EQ(d->end, 5);
  // A shorter gap before is taken whole (the clip filter loops it).
  d = find_repeat_donor({{0, 2}, {2.2, 4}, {4, 5}}, 4, 5, 6);
  ASSERT_TRUE(d);
  EXPECT_NEAR(d->start, 2.0, 1e-12);
  EXPECT_NEAR(d->end, 2.2, 1e-12);
  // A word at the very start: the beginning of the first clean stretch after it.
  d = find_repeat_donor({{0, 0.5}, {1, 1.2}}, 0, 0.5, 0.5);
  // The search end of 0.5 is the word's own end. The search still reaches one word length further,
  // to 1.0, or no donor could be found here.
  ASSERT_TRUE(d);
  EXPECT_DOUBLE_EQ(d->start, 0.5);
  EXPECT_DOUBLE_EQ(d->end, 1.0);
  // Everything up to the search end edited, or a window under 10 ms: no donor.
  EXPECT_FALSE(find_repeat_donor({{0, 1}, {1.005, 2}, {2, 3.5}}, 1.005, 2, 3.5));
  EXPECT_FALSE(find_repeat_donor({}, 1, 1.005, 3));
  // Unmerged input (extra windows appended) is merged first, so no gap crosses a window.
  d = find_repeat_donor({{4, 5}, {0, 3.5}, {3.4, 3.9}}, 4, 5, 6);
  ASSERT_TRUE(d);
  EXPECT_DOUBLE_EQ(d->start, 3.9);
  EXPECT_DOUBLE_EQ(d->end, 4);
}

TEST(SelectDonor, SkipsGapsUnderTenMilliseconds) {
  std::vector<Window> gaps{{0, 0.005}, {1, 2}};
  // The flag picks the side. False takes the start of the first usable gap, true the end of the
  // last one, so the donor lies next to the word in both cases. A gap shorter than the wanted
  // length is returned whole.
  EXPECT_EQ(select_donor(gaps, false, 0.5), (Window{1, 1.5}));
  EXPECT_EQ(select_donor(gaps, true, 0.5), (Window{1.5, 2}));
  EXPECT_EQ(select_donor(gaps, true, 3), (Window{1, 2}));
  EXPECT_FALSE(select_donor({{0, 0.009}}, true, 1));
}

TEST(ChooseRepeatDonor, FallsBackToTheNearestGapWithBarsZero) {
  // An empty plan has no beat period, so the bar search is skipped and 0 bars marks the result as
  // a gap.
  auto c = choose_repeat_donor({{5, 5.5}}, RepeatPlan{}, 5, 5.5, 6);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->bars, 0);
  EXPECT_DOUBLE_EQ(c->start, 4.5);
  EXPECT_DOUBLE_EQ(c->end, 5);
  // Neither a bar nor a gap: the word stays silent.
  EXPECT_FALSE(choose_repeat_donor({{0, 3}}, tagged(128, 3), 0, 1.1, 3));
}

TEST(HasRepeat, NeedsARepeatWordWithAWindow) {
  EXPECT_FALSE(has_repeat({{1, 2, "beep"}}));
  EXPECT_FALSE(has_repeat({{2, 2, "repeat"}}));
  EXPECT_TRUE(has_repeat({{1, 2, "mute"}, {1, 2, "repeat"}}));
}

}  // namespace
}  // namespace tessaro::effects

namespace tessaro::effects {
namespace {

// The searches as the rules read, one window at a time, to check the prepared search against.
std::optional<RepeatChoice> reference_choice(const std::vector<Window>& windows, const RepeatPlan& plan, double s,
                                             double e, double search_end) {
  // Touching is not overlapping: a donor may end exactly where an edit starts.
  auto overlaps = [&](double a, double b) {
    for (const auto& w : windows)
      if (a < w.end && b > w.start) return true;
    return false;
  };
  double bar = 4 * plan.beat_period;
  // Leaves out plans without a usable tempo, and windows too short to fill.
  if (std::isfinite(bar) && bar > 0 && e - s >= 0.01) {
    double limit = plan.duration > 0 ? plan.duration : search_end;
    for (int dir : {-1, 1})
      for (int n = 1; n <= 4; ++n) {
        // The range is widened to whole milliseconds before it is tested, so rounding cannot push
        // an accepted donor into an edit or past the limit.
        double a = std::floor((s + dir * n * bar) * 1000) / 1000, b = std::ceil((e + dir * n * bar) * 1000) / 1000;
        if (a >= 0 && b <= limit && !overlaps(a, b)) return RepeatChoice{dir * n, a, b};
      }
  }
  double d = e - s;
  if (d < 0.01) return std::nullopt;
  std::vector<Window> copy = windows;
  // Windows arrive unsorted and may overlap, so they are merged before the gaps are taken. The end
  // is at least one word length past the word, which leaves room for a donor after it.
  auto gaps = clean_gaps(merge_windows(copy), std::max(search_end, e + d));
  std::vector<Window> before, after;
  for (const auto& g : gaps) {
    if (g.end <= s) before.push_back(g);
    if (g.start >= e) after.push_back(g);
  }
  std::sort(before.begin(), before.end(), [](const Window& x, const Window& y) { return x.end > y.end; });
  std::sort(after.begin(), after.end(), [](const Window& x, const Window& y) { return x.start < y.start; });
  // Gaps before the word come first, nearest first. A long gap is trimmed to the side touching the
  // word; a shorter one is used whole.
  for (const auto& g : before)
    if (g.end - g.start >= 0.01) return RepeatChoice{0, g.end - g.start > d ? g.end - d : g.start, g.end};
  for (const auto& g : after)
    if (g.end - g.start >= 0.01) return RepeatChoice{0, g.start, g.end - g.start > d ? g.start + d : g.end};
  return std::nullopt;
}

TEST(DonorSearch, AgreesWithTheRulesOnRandomEdits) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> at(0, 60), len(0.05, 1.5);
  for (int round = 0; round < 300; ++round) {
    std::vector<Window> windows;
    int n = 1 + int(rng() % 40);
    for (int i = 0; i < n; ++i) {
      double a = at(rng);
      windows.push_back({a, a + len(rng)});
    }
    // Every third round has no tempo and tests only the gap search. The others use 60 to 219 BPM,
    // all accepted as tags, with a known duration in odd rounds and the search end as the limit in
    // even ones.
    RepeatPlan plan = round % 3 == 0 ? RepeatPlan{} : new_repeat_plan(std::nullopt, 60 + double(rng() % 160), round % 2 ? 61 : 0);
    // One prepared search answers for every window of the round, so a query that disturbed its
    // state would show up in later ones.
    DonorSearch search(windows);
    for (const auto& w : windows) {
      double search_end = w.end + (w.end - w.start) + double(rng() % 5);
      auto got = search.choose(plan, w.start, w.end, search_end);
      auto want = reference_choice(windows, plan, w.start, w.end, search_end);
      // Must stop the test on a mismatch, since the checks below read both results.
      ASSERT_EQ(got.has_value(), want.has_value()) << round;
      if (got) {
        EXPECT_EQ(got->bars, want->bars) << round;
        EXPECT_DOUBLE_EQ(got->start, want->start) << round;
        EXPECT_DOUBLE_EQ(got->end, want->end) << round;
      }
    }
  }
}

}  // namespace
}  // namespace tessaro::effects
