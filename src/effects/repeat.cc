#include "effects/repeat.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"

namespace tessaro::effects {

namespace {
constexpr double kMinDonor = 0.01;
constexpr int kBeatsPerBar = 4;
constexpr int kMaxBars = 4;

bool overlaps_any(const std::vector<Window>& windows, double start, double end) {
  for (const auto& w : windows)
    if (start < w.end && end > w.start) return true;
  return false;
}
}  // namespace

std::string RepeatPlan::describe() const {
  if (source == tempo_source::kTag) return format("repeat tempo: ID3 TBPM %.2f BPM", {bpm});
  if (source == tempo_source::kEstimated)
    return format("repeat tempo: estimated %.2f BPM (confidence %.2f)", {bpm, confidence});
  return "repeat tempo: none (nearest clean gap)";
}

std::string RepeatChoice::describe() const {
  if (bars < 0) return format("repeat donor: %d bar(s) back [%.3f-%.3f]", {-bars, start, end});
  if (bars > 0) return format("repeat donor: %d bar(s) forward [%.3f-%.3f]", {bars, start, end});
  return format("repeat donor: fallback nearest clean gap [%.3f-%.3f]", {start, end});
}

bool plausible_tag_bpm(double bpm) { return std::isfinite(bpm) && bpm >= 50 && bpm <= 220; }

RepeatPlan new_repeat_plan(const std::optional<TempoEstimate>& estimate, double tag_bpm, double duration) {
  RepeatPlan plan;
  plan.duration = duration;
  if (plausible_tag_bpm(tag_bpm)) {
    plan.source = tempo_source::kTag;
    plan.beat_period = 60 / tag_bpm;
    plan.bpm = tag_bpm;
  } else if (estimate && estimate->beat_period > 0) {
    plan.source = tempo_source::kEstimated;
    plan.beat_period = estimate->beat_period;
    plan.bpm = estimate->bpm;
    plan.confidence = estimate->confidence;
  }
  return plan;
}

bool has_repeat(const std::vector<ReducedWord>& words) {
  for (const auto& w : words) {
    Window win;
    if (w.action == action::kRepeat && window_for_word(w.action, w.start, w.end, win)) return true;
  }
  return false;
}

std::optional<RepeatChoice> aligned_donor(const std::vector<Window>& windows, const RepeatPlan& plan, double start,
                                          double end, double search_end) {
  double bar = kBeatsPerBar * plan.beat_period;
  if (!std::isfinite(bar) || !(bar > 0) || end - start < kMinDonor) return std::nullopt;
  double limit = plan.duration > 0 ? plan.duration : search_end;
  for (int direction : {-1, 1}) {
    for (int n = 1; n <= kMaxBars; ++n) {
      double offset = direction * n * bar;
      // Whole milliseconds, widened outwards, so the printed trim covers the window.
      double s = std::floor((start + offset) * 1000) / 1000;
      double e = std::ceil((end + offset) * 1000) / 1000;
      if (s < 0 || e > limit) continue;
      if (overlaps_any(windows, s, e)) continue;
      return RepeatChoice{direction * n, s, e};
    }
  }
  return std::nullopt;
}

std::vector<Window> clean_gaps(const std::vector<Window>& windows, double limit) {
  std::vector<Window> gaps;
  if (!std::isfinite(limit) || !(limit > 0)) return gaps;
  double pos = 0;
  for (const auto& w : windows) {
    if (w.start > pos) gaps.push_back({pos, w.start});
    pos = std::max(pos, w.end);
  }
  if (limit > pos) gaps.push_back({pos, limit});
  return gaps;
}

std::optional<Window> select_donor(const std::vector<Window>& gaps, bool from_end, double length) {
  for (const auto& g : gaps) {
    if (g.end - g.start < kMinDonor) continue;
    if (g.end - g.start > length) return from_end ? Window{g.end - length, g.end} : Window{g.start, g.start + length};
    return g;
  }
  return std::nullopt;
}

std::optional<Window> find_repeat_donor(const std::vector<Window>& windows, double start, double end,
                                        double search_end) {
  double length = end - start;
  if (length < kMinDonor) return std::nullopt;
  std::vector<Window> merged = windows;
  merged = merge_windows(merged);
  auto gaps = clean_gaps(merged, std::max(search_end, end + length));
  std::vector<Window> before, after;
  for (const auto& g : gaps) {
    if (g.end <= start) before.push_back(g);
    else if (g.start >= end) after.push_back(g);
  }
  std::stable_sort(before.begin(), before.end(), [](const Window& a, const Window& b) { return a.end > b.end; });
  if (auto d = select_donor(before, true, length)) return d;
  std::stable_sort(after.begin(), after.end(), [](const Window& a, const Window& b) { return a.start < b.start; });
  return select_donor(after, false, length);
}

std::optional<RepeatChoice> choose_repeat_donor(const std::vector<Window>& windows, const RepeatPlan& plan,
                                                double start, double end, double search_end) {
  if (auto c = aligned_donor(windows, plan, start, end, search_end)) return c;
  if (auto d = find_repeat_donor(windows, start, end, search_end)) return RepeatChoice{0, d->start, d->end};
  return std::nullopt;
}

}  // namespace tessaro::effects
