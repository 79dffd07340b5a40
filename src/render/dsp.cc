/*
 * Sample-level arithmetic for the renderer: second-order filters, bit crushing, linear fades,
 * conversion of seconds to frames, and noise. Only the filters and the noise generator carry state
 * from call to call; the rest depends on its arguments alone.
 */
#include "render/dsp.h"

#include <cmath>
#include <numbers>

namespace tessaro::render {

namespace {

constexpr double kQ = 0.707;

struct Cookbook {
  double cos_w0, alpha;
};
// The cutoff must lie between 0 and half the sample rate: beyond that alpha turns negative and the
// feedback in process() grows without bound.
Cookbook cookbook(double cutoff_hz, int sample_rate) {
  const double w0 = 2 * std::numbers::pi * cutoff_hz / sample_rate;
  return {std::cos(w0), std::sin(w0) / (2 * kQ)};
}

}  // namespace

// Dividing by a0 lets process() leave that factor out. The gain is 1 for a constant signal; in
// highpass the b terms sum to zero, so a constant is blocked.
Biquad Biquad::lowpass(double cutoff_hz, int sample_rate) {
  auto [c, alpha] = cookbook(cutoff_hz, sample_rate);
  const double a0 = 1 + alpha;
  Biquad f;
  f.b0_ = (1 - c) / 2 / a0;
  f.b1_ = (1 - c) / a0;
  f.b2_ = f.b0_;
  f.a1_ = -2 * c / a0;
  f.a2_ = (1 - alpha) / a0;
  return f;
}

Biquad Biquad::highpass(double cutoff_hz, int sample_rate) {
  auto [c, alpha] = cookbook(cutoff_hz, sample_rate);
  const double a0 = 1 + alpha;
  Biquad f;
  f.b0_ = (1 + c) / 2 / a0;
  f.b1_ = -(1 + c) / a0;
  f.b2_ = f.b0_;
  f.a1_ = -2 * c / a0;
  f.a2_ = (1 - alpha) / a0;
  return f;
}

// Filters interleaved frames in place, one channel after the other. The history stays in state_,
// so a signal cut into consecutive blocks comes out as if filtered in one go.
void Biquad::process(float* frames, size_t count) {
  for (int ch = 0; ch < kChannels; ++ch) {
    State s = state_[ch];
    float* p = frames + ch;
    for (size_t i = 0; i < count; ++i, p += kChannels) {
      const double x = *p;
      const double y = b0_ * x + b1_ * s.x1 + b2_ * s.x2 - a1_ * s.y1 - a2_ * s.y2;
      s.x2 = s.x1;
      s.x1 = x;
      s.y2 = s.y1;
      s.y1 = y;
      *p = static_cast<float>(y);
    }
    state_[ch] = s;
  }
}

// With 2 bits there are 3 steps per unit: 0.4 scales to 1.2 and snaps to 1/3, while 0.5 scales to
// 1.5, halfway between steps, and glides to 0.5. bits must be above 0, or the division is by zero.
double crush_sample(double in, int bits, double mix) {
  if (mix >= 1) return in;  // fully dry: the crushed value would be weighed out entirely
  // Values are rounded to 2^bits - 1 steps per unit; within half the anti-alias width of a
  // step they snap to it, beyond that they glide to the next step along a half sine.
  constexpr double kAntiAlias = 0.5;
  constexpr double kSnap = (1 - kAntiAlias) / 2;
  const double steps = std::exp2(bits) - 1;
  const double y = in * steps;
  double k = std::round(y);
  const auto glide = [&] {
    return 0.5 * (std::sin(std::numbers::pi * (std::fabs(y - k) - kSnap) / kAntiAlias - std::numbers::pi / 2) + 1);
  };
  double out;
  if (k - kSnap <= y && y <= k + kSnap)
    out = k / steps;
  else if (y > k + kSnap)
    out = k / steps + ((k + 1) / steps - k / steps) * glide();
  else
    out = k / steps - (k / steps - (k - 1) / steps) * glide();
  return out + (in - out) * mix;
}

// Frame 3 of 4 gives 0.75. The length test comes first, so an empty fade gives full gain and never
// divides by zero.
float fade_in_gain(int64_t frame, int64_t length) {
  if (length <= 0 || frame >= length) return 1;
  if (frame <= 0) return 0;
  return static_cast<float>(static_cast<double>(frame) / static_cast<double>(length));
}

// Here frame counts from the start of the fade: frame 1 of 4 gives 0.75, and an empty fade leaves
// the gain at 1.
float fade_out_gain(int64_t frame, int64_t length) {
  if (length <= 0 || frame <= 0) return 1;
  if (frame >= length) return 0;
  return static_cast<float>(static_cast<double>(length - frame) / static_cast<double>(length));
}

int64_t to_frames(double seconds) { return static_cast<int64_t>(std::llround(seconds * kSampleRate)); }

float WhiteNoise::next() {
  // xorshift64*: fast, and its top bits are uniform enough for audio noise.
  state_ ^= state_ >> 12;
  state_ ^= state_ << 25;
  state_ ^= state_ >> 27;
  // state_ must not be zero: the shifts would keep it there and each sample would be -1. The top
  // 53 bits are then scaled to the range from -1 to 1.
  const uint64_t r = state_ * 0x2545F4914F6CDD1Dull;
  return static_cast<float>(static_cast<double>(r >> 11) * (2.0 / 9007199254740992.0) - 1.0);
}

}  // namespace tessaro::render
