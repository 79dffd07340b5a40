/*
 * Measures how loud a song is in short blocks and turns that into a gain for each effect laid over
 * a word. Samples pass once through read_source_analysis, which leaves a LevelProfile of mean
 * squares; plan_effect_gains then looks up the clean music around each edit window and hands it,
 * with the effect's own level, to effect_gain. Levels stay linear while they are averaged and
 * become decibels only afterwards, since averaging decibels would give a different figure.
 */
#include "effects/levels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

namespace tessaro::effects {

double power_db(double p) {
  if (!(p > 0)) return -120;
  return std::max(-120.0, 10 * std::log10(p));
}

double amplitude_db(double a) {
  if (!(a > 0)) return -120;
  return std::max(-120.0, 20 * std::log10(a));
}

namespace {

constexpr size_t kReadBuffer = 64 * 1024;
constexpr double kContextSeconds = 2;
constexpr double kMinContextSeconds = 0.25;
constexpr double kTargetFloorDb = -35;
constexpr double kPeakCeilingDb = -1;

// Protected windows in any order, answering "does [from, to) touch one of them" in log time.
class WindowIndex {
 public:
  explicit WindowIndex(const std::vector<Window>& windows) : sorted_(windows) {
    std::sort(sorted_.begin(), sorted_.end(), [](const Window& a, const Window& b) { return a.start < b.start; });
    max_end_.reserve(sorted_.size());
    double m = -INFINITY;
    // Entry i is the latest end among the first i + 1 windows, so a long early window is not
    // hidden by a short later one: [1, 9) then [2, 3) gives 9, 9.
    for (const auto& w : sorted_) max_end_.push_back(m = std::max(m, w.end));
  }
  bool overlaps(double from, double to) const {
    auto it = std::lower_bound(sorted_.begin(), sorted_.end(), to,
                               [](const Window& w, double t) { return w.start < t; });
    size_t k = size_t(it - sorted_.begin());
    // The first k windows start before `to`; one of them overlaps when their latest end is past
    // `from`. A window ending exactly at `from` does not count.
    return k > 0 && max_end_[k - 1] > from;
  }

 private:
  std::vector<Window> sorted_;
  std::vector<double> max_end_;
};

struct Range {
  double start, end;
};

// Averages the power of the blocks that the ranges reach and no protected window touches. A block
// counts in full even where a range covers only part of it, and ranges running past either end of
// the song are clipped.
std::optional<double> clean_level(const LevelProfile& p, const WindowIndex& index, std::initializer_list<Range> ranges) {
  const double len = p.block_seconds;
  const long blocks = static_cast<long>(p.levels.size());
  if (!(len > 0) || blocks == 0) return std::nullopt;
  std::vector<bool> used(p.levels.size(), false);
  long count = 0;
  double sum = 0;
  for (const Range& r : ranges) {
    if (!std::isfinite(r.start) || !std::isfinite(r.end)) continue;
    long first = static_cast<long>(std::floor(std::max(0.0, r.start) / len));
    long last = std::min(blocks, static_cast<long>(std::ceil(r.end / len)));
    for (long i = std::max(0L, first); i < last; ++i) {
      // The ranges on both sides of a short window can share a block, which must be added once
      // only.
      if (used[i]) continue;
      if (index.overlaps(double(i) * len, double(i + 1) * len)) continue;
      used[i] = true;
      sum += p.levels[i];
      ++count;
    }
  }
  // With 0.05 s blocks, four clean ones (0.2 s) are too few and five are enough. This also keeps a
  // count of zero out of the division below.
  if (double(count) * len < kMinContextSeconds) return std::nullopt;
  return power_db(sum / double(count));
}

}  // namespace

SourceLevels LevelProfile::source() const {
  double sum = 0;
  for (double l : levels) sum += l;
  SourceLevels out;
  out.rms_db = power_db(levels.empty() ? 0 : sum / double(levels.size()));
  out.peak_db = amplitude_db(peak);
  return out;
}

std::optional<double> LevelProfile::context_level(const std::vector<Window>& protected_windows, double window_start,
                                                  double window_end) const {
  WindowIndex index(protected_windows);
  if (auto near = clean_level(*this, index, {{window_start - kContextSeconds, window_start},
                                             {window_end, window_end + kContextSeconds}}))
    return near;
  return clean_level(*this, index, {{0, double(levels.size()) * block_seconds}});
}

std::optional<double> LevelProfile::near_context_level(const std::vector<Window>& protected_windows,
                                                       double window_start, double window_end) const {
  WindowIndex index(protected_windows);
  return clean_level(*this, index, {{window_start - kContextSeconds, window_start},
                                    {window_end, window_end + kContextSeconds}});
}

size_t LevelProfile::near_context_end(double window_end) const {
  if (!(block_seconds > 0) || !std::isfinite(window_end)) return SIZE_MAX;
  // Rounds up as clean_level does, giving one past the last block index: a window ending at 10 s
  // with 0.05 s blocks gives 240, for blocks 0 to 239.
  return static_cast<size_t>(std::max(0.0, std::ceil((window_end + kContextSeconds) / block_seconds)));
}

Result<SourceAnalysis> read_source_analysis(const PcmReader& reader, int sample_rate, bool with_tempo,
                                            double block_seconds) {
  if (!(sample_rate > 0) || !(block_seconds > 0)) return fail("invalid level analysis settings");
  const long block = std::max(1L, std::lround(block_seconds * sample_rate));

  std::optional<TempoAnalyzer> tempo;
  if (with_tempo) tempo.emplace(sample_rate);

  SourceAnalysis out;
  LevelProfile& p = out.profile;
  // Stores the true length after rounding to whole samples: 0.05 s at 22050 Hz is 1102.5 samples,
  // rounded to 1103, or about 0.050023 s. With the requested length, block times would drift over
  // a long song.
  p.block_seconds = double(block) / sample_rate;
  uint64_t bytes = 0;
  double block_sum = 0;
  long in_block = 0;
  int peak = 0;  // in sample units, scaled once at the end

  auto buf = std::make_unique<char[]>(kReadBuffer);
  size_t pending = 0;  // an odd byte left at the front from the previous read
  for (;;) {
    auto n = reader(buf.get() + pending, kReadBuffer - pending);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    bytes += *n;
    if (tempo) tempo->write(std::string_view(buf.get() + pending, *n));
    size_t have = pending + *n;
    size_t whole = have & ~size_t(1);
    const auto* b = reinterpret_cast<const unsigned char*>(buf.get());
    for (size_t i = 0; i < whole; i += 2) {
      int s = static_cast<int16_t>(static_cast<uint16_t>(b[i] | (b[i + 1] << 8)));
      peak = std::max(peak, std::abs(s));
      double v = s / 32768.0;
      block_sum += v * v;
      if (++in_block == block) {
        p.levels.push_back(block_sum / double(block));
        block_sum = 0;
        in_block = 0;
      }
    }
    pending = have - whole;
    // Keeps the unpaired low byte at the front, so that the next read lands behind it and
    // completes the sample.
    if (pending) buf[0] = buf[whole];
  }
  if (in_block > 0) p.levels.push_back(block_sum / double(in_block));
  if (p.levels.empty()) return fail("no audio decoded for level analysis");
  p.peak = peak / 32768.0;
  out.duration = double(bytes) / 2 / sample_rate;
  if (tempo) out.tempo = tempo->estimate();
  return out;
}

Result<LevelProfile> read_level_profile(const PcmReader& reader, int sample_rate, double block_seconds) {
  auto a = read_source_analysis(reader, sample_rate, false, block_seconds);
  if (!a) return fail(a.error());
  return std::move(a->profile);
}

EffectReference beep_reference() {
  // A sine's RMS is its peak over the square root of two, so a peak of 0.125 gives about -21.07 dB
  // RMS and -18.06 dB peak.
  return {-6, 20 * std::log10(0.125 / std::sqrt(2.0)), 20 * std::log10(0.125)};
}

EffectReference white_noise_reference() {
  return {-8, 20 * std::log10(0.3 / std::sqrt(3.0)), 20 * std::log10(0.3)};
}

std::optional<double> effect_offset_db(const std::string& action) {
  if (action == action::kBeep) return beep_reference().offset_db;
  if (action == action::kWhiteNoise) return white_noise_reference().offset_db;
  // effect_gain takes the offset from here, not from an EffectReference, so this value and the -3
  // in word_reference have to stay equal.
  if (action == action::kScratch) return -3.0;
  return std::nullopt;
}

std::optional<double> effect_gain(const std::string& action, double context_db, double effect_rms_db,
                                  double effect_peak_db) {
  auto offset = effect_offset_db(action);
  if (!offset || !std::isfinite(context_db) || !std::isfinite(effect_rms_db) || effect_rms_db <= -120)
    return std::nullopt;
  // A beep over music at -20 dB aims at -26; from its own -21.07 dB that is a gain of -4.93 dB, or
  // about 0.567. Music at -60 dB would aim at -66, so the floor lifts the target to -35.
  double target = std::max(context_db + *offset, kTargetFloorDb);
  double gain_db = target - effect_rms_db;
  // The ceiling wins over the target: an effect with -20 dB RMS and -2 dB peak, aimed at -13,
  // would need +7 dB and peak at +5, so it gets +1 dB instead.
  if (std::isfinite(effect_peak_db) && effect_peak_db + gain_db > kPeakCeilingDb)
    gain_db = kPeakCeilingDb - effect_peak_db;
  return std::pow(10.0, gain_db / 20);
}

namespace {
bool is_level_matched(const std::string& a) {
  return a == action::kBeep || a == action::kScratch || a == action::kWhiteNoise;
}
}  // namespace

bool level_matched_actions(const std::vector<ReducedWord>& words) {
  for (const auto& w : words) {
    Window win;
    // These are the same two tests that plan_effect_gains makes, so a false result means its gains
    // would all be 0.
    if (is_level_matched(w.action) && window_for_word(w.action, w.start, w.end, win)) return true;
  }
  return false;
}

std::optional<EffectReference> word_reference(const std::string& action,
                                              const std::optional<SourceLevels>& scratch_levels) {
  if (action == action::kBeep) return beep_reference();
  if (action == action::kWhiteNoise) return white_noise_reference();
  if (action == action::kScratch && scratch_levels)
    return EffectReference{-3, scratch_levels->rms_db, scratch_levels->peak_db};
  return std::nullopt;
}

std::vector<double> plan_effect_gains(const std::vector<ReducedWord>& words, const LevelProfile& profile,
                                      const std::optional<SourceLevels>& scratch_levels) {
  std::vector<double> gains(words.size(), 0.0);
  // Taken from the whole word list, not just the current word, so that neighbouring edits are kept
  // out of the context too.
  auto windows = protected_windows(words);
  for (size_t i = 0; i < words.size(); ++i) {
    const auto& w = words[i];
    Window win;
    if (!is_level_matched(w.action) || !window_for_word(w.action, w.start, w.end, win)) continue;
    auto ref = word_reference(w.action, scratch_levels);
    if (!ref) continue;
    auto context = profile.context_level(windows, win.start, win.end);
    if (!context) continue;
    if (auto g = effect_gain(w.action, *context, ref->rms_db, ref->peak_db)) gains[i] = *g;
  }
  return gains;
}

}  // namespace tessaro::effects
