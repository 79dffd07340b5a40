/*
 * Checks how a reduced word's times become the window an effect covers, and how such windows join.
 * The first two tests run tables through window_for_word and merge_windows; the last gives
 * protected_windows a mixed word list and expects the windows already widened and joined.
 */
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
  // The margin is 0.1 s a side, or 0.25 s for "reverse", and a start below 0 is clamped: beep at
  // 0.05-0.3 gives 0-0.4.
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
  // The first and third words widen to 0.9-1.6 and 1.45-2.1, which overlap and join; the empty
  // 3.0-3.0 is refused.
  std::vector<ReducedWord> words{{1.0, 1.5, "beep"}, {3.0, 3.0, "mute"}, {1.55, 2.0, "whatever"}, {5, 5.4, "reverse"}};
  EXPECT_EQ(protected_windows(words), (std::vector<Window>{{0.9, 2.1}, {4.75, 5.65}}));
}

}  // namespace
}  // namespace tessaro::effects
