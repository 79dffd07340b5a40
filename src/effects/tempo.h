#pragma once
// Tempo from the onset envelope: the level rise of short hops, autocorrelated over the beat
// periods of 70 to 180 BPM. Fed with the same 16-bit mono stream as the level analysis.
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace tessaro::effects {

struct TempoEstimate {
  double bpm = 0;
  double beat_period = 0;  // seconds
  double confidence = 0;   // 0..1
};

class TempoAnalyzer {
 public:
  static constexpr int kHop = 220;

  explicit TempoAnalyzer(int sample_rate) : sample_rate_(sample_rate) {}

  // Accepts the whole chunk; an odd last byte waits for the next write.
  size_t write(std::string_view bytes);
  std::optional<TempoEstimate> estimate() const;

  double hop_seconds() const { return sample_rate_ > 0 ? double(kHop) / sample_rate_ : 0; }
  const std::vector<float>& onsets() const { return onset_; }

 private:
  void add_sample(double v);
  // Normalised autocorrelation of the centred envelope; 0 outside 1..n-1.
  double autocorrelation(const std::vector<double>& centred, double energy, long lag) const;

  int sample_rate_;
  double sum_ = 0;
  int count_ = 0;
  double prev_db_ = 0;
  bool have_prev_ = false;
  std::vector<float> onset_;
  unsigned char carry_ = 0;
  bool has_carry_ = false;
};

}  // namespace tessaro::effects
