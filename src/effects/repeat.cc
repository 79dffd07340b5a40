/*
 * Picks a clean stretch of the song to stand in for a word's edit window. new_repeat_plan settles
 * the tempo; DonorSearch then tries the same position whole bars away, where the beat lines up,
 * and falls back to a nearby clean gap. The constructor sorts and merges the windows once and the
 * queries only read the result, so one search can serve many words, while the free functions that
 * take a window list and a word build a new search on each call.
 */
#include "effects/repeat.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"

namespace tessaro::effects {

namespace {
constexpr double kMinDonor = 0.01;
constexpr int kBeatsPerBar = 4;
constexpr int kMaxBars = 4;

}  // namespace

std::string RepeatPlan::describe() const {
  if (source == tempo_source::kTag) return format("repeat tempo: ID3 TBPM %.2f BPM", {bpm});
  if (source == tempo_source::kEstimated)
    return format("repeat tempo: estimated %.2f BPM (confidence %.2f)", {bpm, confidence});
  return "repeat tempo: none (nearest clean gap)";
}

std::string RepeatChoice::describe() const {
  // The sign of bars carries the direction, and 0 marks the fallback gap, as choose sets it.
  if (bars < 0) return format("repeat donor: %d bar(s) back [%.3f-%.3f]", {-bars, start, end});
  if (bars > 0) return format("repeat donor: %d bar(s) forward [%.3f-%.3f]", {bars, start, end});
  return format("repeat donor: fallback nearest clean gap [%.3f-%.3f]", {start, end});
}

bool plausible_tag_bpm(double bpm) { return std::isfinite(bpm) && bpm >= 50 && bpm <= 220; }

RepeatPlan new_repeat_plan(const std::optional<TempoEstimate>& estimate, double tag_bpm, double duration) {
  RepeatPlan plan;
  plan.duration = duration;
  // A plausible tag wins over an estimate. A tag of 120 BPM gives a beat of 0.5 s, hence bars of 2
  // s in aligned.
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

DonorSearch::DonorSearch(const std::vector<Window>& windows) : by_start_(windows) {
  std::stable_sort(by_start_.begin(), by_start_.end(), [](const Window& a, const Window& b) { return a.start < b.start; });
  max_end_.reserve(by_start_.size());
  double m = -INFINITY;
  for (const auto& w : by_start_) max_end_.push_back(m = std::max(m, w.end));
  std::vector<Window> copy = by_start_;
  merged_ = merge_windows(copy);
  // Stopping at the start of the last merged window leaves out the stretch after it, whose end
  // depends on the search_end of each query.
  if (!merged_.empty()) inner_gaps_ = clean_gaps(merged_, merged_.back().start);
}

bool DonorSearch::overlaps(double start, double end) const {
  // Windows starting before `end`; one of them overlaps when the latest end among them
  // lies after `start`.
  auto it = std::lower_bound(by_start_.begin(), by_start_.end(), end,
                             [](const Window& w, double t) { return w.start < t; });
  size_t k = size_t(it - by_start_.begin());
  return k > 0 && max_end_[k - 1] > start;
}

std::optional<RepeatChoice> DonorSearch::aligned(const RepeatPlan& plan, double start, double end,
                                                 double search_end) const {
  double bar = kBeatsPerBar * plan.beat_period;
  if (!std::isfinite(bar) || !(bar > 0) || end - start < kMinDonor) return std::nullopt;
  double limit = plan.duration > 0 ? plan.duration : search_end;
  // Bars back are tried before bars forward, nearest first. With 2 s bars, the window [5.25, 5.5)
  // tries [3.25, 3.5), then [1.25, 1.5); anything further back starts before 0, so [7.25, 7.5)
  // comes next.
  for (int direction : {-1, 1}) {
    for (int n = 1; n <= kMaxBars; ++n) {
      double offset = direction * n * bar;
      // Whole milliseconds, widened outwards, so the printed trim covers the window.
      double s = std::floor((start + offset) * 1000) / 1000;
      double e = std::ceil((end + offset) * 1000) / 1000;
      if (s < 0 || e > limit) continue;
      // Tested with the widened times, so the rounding cannot reach into a window. The word's own
      // window is avoided only by being in the list as well.
      if (overlaps(s, e)) continue;
      return RepeatChoice{direction * n, s, e};
    }
  }
  return std::nullopt;
}

std::optional<Window> DonorSearch::nearest_gap(double start, double end, double search_end) const {
  double length = end - start;
  if (length < kMinDonor) return std::nullopt;
  // Leaves room for a full-length donor right after the word even when search_end comes earlier.
  double limit = std::max(search_end, end + length);
  if (!std::isfinite(limit) || !(limit > 0)) return std::nullopt;
  // The clean gaps are the fixed ones between merged windows plus the stretch from the last
  // window to the limit; that last one always ends after the word, so it is never "before".
  auto take = [&](const Window& g, bool from_end) -> std::optional<Window> {
    return select_donor({g}, from_end, length);
  };
  auto first_not_before = std::partition_point(inner_gaps_.begin(), inner_gaps_.end(),
                                               [&](const Window& g) { return g.end <= start; });
  // Walks back from the gap closest to the word and takes the end of it, so a usable earlier gap
  // wins over a later one. With windows [2, 3) and [5, 6), the word [5, 6) gets [4, 5).
  for (auto it = first_not_before; it != inner_gaps_.begin();)
    if (auto d = take(*--it, true)) return d;
  auto first_after = std::partition_point(inner_gaps_.begin(), inner_gaps_.end(),
                                          [&](const Window& g) { return g.start < end; });
  for (auto it = first_after; it != inner_gaps_.end(); ++it)
    if (auto d = take(*it, false)) return d;
  double pos = merged_.empty() ? 0 : std::max(0.0, merged_.back().end);
  if (limit > pos && pos >= end) return take({pos, limit}, false);
  return std::nullopt;
}

std::optional<RepeatChoice> DonorSearch::choose(const RepeatPlan& plan, double start, double end,
                                                double search_end) const {
  if (auto c = aligned(plan, start, end, search_end)) return c;
  if (auto d = nearest_gap(start, end, search_end)) return RepeatChoice{0, d->start, d->end};
  return std::nullopt;
}

std::optional<RepeatChoice> aligned_donor(const std::vector<Window>& windows, const RepeatPlan& plan, double start,
                                          double end, double search_end) {
  return DonorSearch(windows).aligned(plan, start, end, search_end);
}

std::vector<Window> clean_gaps(const std::vector<Window>& windows, double limit) {
  std::vector<Window> gaps;
  if (!std::isfinite(limit) || !(limit > 0)) return gaps;
  double pos = 0;
  for (const auto& w : windows) {
    // Needs the windows sorted by start: if [5, 6) came before [1, 2), the gap [0, 5) would
    // contain the second one.
    if (w.start > pos) gaps.push_back({pos, w.start});
    pos = std::max(pos, w.end);
  }
  if (limit > pos) gaps.push_back({pos, limit});
  return gaps;
}

std::optional<Window> select_donor(const std::vector<Window>& gaps, bool from_end, double length) {
  // The first gap of at least kMinDonor decides, even one shorter than length. It is then returned
  // whole, so a donor can be shorter than the window it is meant for.
  for (const auto& g : gaps) {
    if (g.end - g.start < kMinDonor) continue;
    if (g.end - g.start > length) return from_end ? Window{g.end - length, g.end} : Window{g.start, g.start + length};
    return g;
  }
  return std::nullopt;
}

std::optional<Window> find_repeat_donor(const std::vector<Window>& windows, double start, double end,
                                        double search_end) {
  return DonorSearch(windows).nearest_gap(start, end, search_end);
}

std::optional<RepeatChoice> choose_repeat_donor(const std::vector<Window>& windows, const RepeatPlan& plan,
                                                double start, double end, double search_end) {
  return DonorSearch(windows).choose(plan, start, end, search_end);
}

}  // namespace tessaro::effects
