#pragma once
// The signal processing of the edit actions, written to sound like the FFmpeg filters the
// actions were first defined with (same filter designs, same defaults), so an edit keeps its
// sound while the machinery is ours.
#include <cstddef>
#include <cstdint>

namespace tessaro::render {

inline constexpr int kSampleRate = 44100;
inline constexpr int kChannels = 2;

// A two-pole filter section (the audio-EQ-cookbook design at Q = 0.707, the default width
// of FFmpeg's lowpass/highpass with p=2), run in double precision in direct form I, one
// state per channel. A new section starts from silence, as a filter on a trimmed stretch does.
class Biquad {
 public:
  static Biquad lowpass(double cutoff_hz, int sample_rate = kSampleRate);
  static Biquad highpass(double cutoff_hz, int sample_rate = kSampleRate);

  // Filters interleaved stereo frames in place.
  void process(float* frames, size_t count);

 private:
  double b0_ = 1, b1_ = 0, b2_ = 0, a1_ = 0, a2_ = 0;
  struct State {
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  };
  State state_[kChannels];
};

// Bit reduction with the smoothed (anti-aliased) rounding of FFmpeg's acrusher in its linear
// mode. `mix` weighs the dry signal back in: 0 is the crushed signal, 1 the input unchanged.
// That is how the filter defines it, and why "bits=6:mix=1" leaves the audio as it was.
double crush_sample(double in, int bits, double mix);

// Linear ("tri") fade gains over `length` frames, as FFmpeg's afade computes them: the fade
// in reaches i/length at frame i; the fade out starts at full level and falls by 1/length.
float fade_in_gain(int64_t frame, int64_t length);
float fade_out_gain(int64_t frame, int64_t length);

// Seconds to whole frames at the engine's rate, rounded to the nearest frame.
int64_t to_frames(double seconds);

// Uniform white noise in [-1, 1) from a fixed seed: every render of the same word sounds the
// same, and a test can compare bytes.
class WhiteNoise {
 public:
  explicit WhiteNoise(uint64_t seed) : state_(seed ? seed : 0x9E3779B97F4A7C15ull) {}
  float next();

 private:
  uint64_t state_;
};

}  // namespace tessaro::render
