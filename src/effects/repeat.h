#pragma once
// "repeat" covers a word with the same music from elsewhere in the song: the same spot one to
// four bars away when the tempo is known and that spot is clean, else the nearest stretch of
// unedited music.
#include <optional>
#include <string>
#include <vector>

#include "effects/tempo.h"
#include "effects/words.h"

namespace tessaro::effects {

namespace tempo_source {
inline constexpr const char* kTag = "id3-tbpm";
inline constexpr const char* kEstimated = "estimated";
}  // namespace tempo_source

struct RepeatPlan {
  double beat_period = 0;  // seconds
  double duration = 0;     // seconds of the source, 0 when unknown
  std::string source;      // tempo_source::*, or empty
  double bpm = 0;
  double confidence = 0;

  std::string describe() const;
};

struct RepeatChoice {
  int bars = 0;  // < 0 back, > 0 forward, 0 nearest clean gap
  double start = 0;
  double end = 0;

  std::string describe() const;
};

// A plausible tag BPM (50..220) wins over the estimate; without either the plan is empty.
bool plausible_tag_bpm(double bpm);
RepeatPlan new_repeat_plan(const std::optional<TempoEstimate>& estimate, double tag_bpm, double duration);

bool has_repeat(const std::vector<ReducedWord>& words);

// The donor searches over one fixed set of protected windows (in any order), prepared once so
// that a render with many repeat words searches each in logarithmic time.
class DonorSearch {
 public:
  explicit DonorSearch(const std::vector<Window>& windows);
  std::optional<RepeatChoice> choose(const RepeatPlan& plan, double start, double end, double search_end) const;
  std::optional<RepeatChoice> aligned(const RepeatPlan& plan, double start, double end, double search_end) const;
  std::optional<Window> nearest_gap(double start, double end, double search_end) const;

 private:
  bool overlaps(double start, double end) const;

  std::vector<Window> by_start_;  // as given, sorted by start
  std::vector<double> max_end_;   // running maximum of the ends in that order
  std::vector<Window> merged_;
  std::vector<Window> inner_gaps_;  // clean gaps before the last merged window
};

// For the edit window [start, end] of a repeat word: bar-aligned first, then the nearest
// clean gap. `windows` are the protected windows (in any order).
std::optional<RepeatChoice> choose_repeat_donor(const std::vector<Window>& windows, const RepeatPlan& plan,
                                                double start, double end, double search_end);
std::optional<RepeatChoice> aligned_donor(const std::vector<Window>& windows, const RepeatPlan& plan, double start,
                                          double end, double search_end);
std::optional<Window> find_repeat_donor(const std::vector<Window>& windows, double start, double end,
                                        double search_end);
// The first usable gap (at least 0.01 s), taking `length` from its end or its start; a
// shorter gap is taken whole.
std::optional<Window> select_donor(const std::vector<Window>& gaps, bool from_end, double length);
// Unedited stretches between sorted, merged windows, from 0 up to limit.
std::vector<Window> clean_gaps(const std::vector<Window>& windows, double limit);

}  // namespace tessaro::effects
