#pragma once
// Loudness of the source around each edited word, so that a beep, a scratch or a burst of
// noise sits a fixed distance under the music it covers instead of at one fixed level.
// The source is measured once, as a low-rate mono stream, in short blocks.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "effects/tempo.h"
#include "effects/words.h"

namespace tessaro::effects {

// Reads up to n bytes into buf; 0 at the end of the stream.
using PcmReader = std::function<Result<size_t>(char* buf, size_t n)>;

inline constexpr int kAnalysisSampleRate = 22050;
inline constexpr double kAnalysisBlockSeconds = 0.05;

// 10·log10(p) / 20·log10(a), never below -120 (and -120 for anything <= 0).
double power_db(double p);
double amplitude_db(double a);

struct SourceLevels {
  double rms_db = -120;
  double peak_db = -120;
};

struct LevelProfile {
  double block_seconds = 0;   // whole samples per block / sample rate
  std::vector<double> levels;  // mean square per block; the last block may be shorter
  double peak = 0;             // largest absolute sample, 0..1

  SourceLevels source() const;
  // The clean music within 2 s on both sides of the window, or failing that the whole
  // song's clean blocks; blocks touching a protected window never count.
  std::optional<double> context_level(const std::vector<Window>& protected_windows, double window_start,
                                      double window_end) const;
  // Only the first step of context_level: the clean music within 2 s on both sides. Blocks
  // up to near_context_end(window_end) decide it.
  std::optional<double> near_context_level(const std::vector<Window>& protected_windows, double window_start,
                                           double window_end) const;
  size_t near_context_end(double window_end) const;
};

struct SourceAnalysis {
  LevelProfile profile;
  double duration = 0;  // seconds
  std::optional<TempoEstimate> tempo;
};

// Streams 16-bit little-endian mono samples through 64 KiB reads. With tempo, every byte
// also goes to a TempoAnalyzer, so one decode serves both.
Result<SourceAnalysis> read_source_analysis(const PcmReader& reader, int sample_rate, bool with_tempo,
                                            double block_seconds);
Result<LevelProfile> read_level_profile(const PcmReader& reader, int sample_rate, double block_seconds);

// Fixed references of the generated effects; scratch is measured from its file.
struct EffectReference {
  double offset_db = 0;  // where the effect sits relative to the surrounding music
  double rms_db = 0;
  double peak_db = 0;
};
// The offset for a level-matched action ("beep", "white_noise", "scratch"), else nothing.
std::optional<double> effect_offset_db(const std::string& action);
EffectReference beep_reference();
EffectReference white_noise_reference();

// The reference a level-matched word's effect is placed with; scratch only when its sound was
// measured. Nothing for other actions.
std::optional<EffectReference> word_reference(const std::string& action,
                                              const std::optional<SourceLevels>& scratch_levels);

// Linear gain placing the effect at context + offset (floored at -35 dB) with its peak kept
// at or under -1 dBFS; nothing when the action is not level-matched or a level is unusable.
std::optional<double> effect_gain(const std::string& action, double context_db, double effect_rms_db,
                                  double effect_peak_db);

// True when some "beep", "scratch" or "white_noise" word has an edit window.
bool level_matched_actions(const std::vector<ReducedWord>& words);

// One gain per word, 0 meaning "keep the fixed level". Scratch words are matched only when
// the scratch (or custom) sound itself was measured.
std::vector<double> plan_effect_gains(const std::vector<ReducedWord>& words, const LevelProfile& profile,
                                      const std::optional<SourceLevels>& scratch_levels);

}  // namespace tessaro::effects
