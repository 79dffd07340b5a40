/*
 * Turns a stream of 16-bit samples into a tempo estimate. write() pairs bytes into samples, and
 * add_sample() reduces each run of kHop samples to one level in dB, keeping only its rise over the
 * hop before in onset_. estimate() autocorrelates that envelope over the beat range, picks a peak
 * and refines its lag. It changes no state, so it can be called between writes, and it sees
 * completed hops only.
 */
#include "effects/tempo.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "effects/levels.h"

namespace tessaro::effects {

namespace {

int16_t sample_at(unsigned char lo, unsigned char hi) {
  return static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
}

// Parabola through the three values around g; a flat or upward curve keeps g.
double peak_lag(const auto& a, long g) {
  // At a peak the curve is negative, so the shift leans towards the higher neighbour: 0.4, 0.5,
  // 0.45 give a curve of -0.15 and a shift of about +0.17.
  double left = a(g - 1), mid = a(g), right = a(g + 1);
  double curve = left - 2 * mid + right;
  if (curve >= 0) return double(g);
  double shift = std::clamp(0.5 * (left - right) / curve, -0.5, 0.5);
  return double(g) + shift;
}

}  // namespace

size_t TempoAnalyzer::write(std::string_view bytes) {
  size_t i = 0;
  if (has_carry_ && !bytes.empty()) {
    add_sample(sample_at(carry_, static_cast<unsigned char>(bytes[0])) / 32768.0);
    has_carry_ = false;
    i = 1;
  }
  for (; i + 1 < bytes.size(); i += 2)
    add_sample(sample_at(static_cast<unsigned char>(bytes[i]), static_cast<unsigned char>(bytes[i + 1])) / 32768.0);
  if (i < bytes.size()) {
    carry_ = static_cast<unsigned char>(bytes[i]);
    has_carry_ = true;
  }
  return bytes.size();
}

void TempoAnalyzer::add_sample(double v) {
  sum_ += v * v;
  if (++count_ < kHop) return;
  // The -80 dB floor bounds the rise that follows silence, so that one entry after a pause does
  // not dominate the envelope.
  double level = std::max(-80.0, power_db(sum_ / kHop));
  sum_ = 0;
  count_ = 0;
  // The first hop has nothing to rise from, so onset_ stays one shorter than the hops. From -30 to
  // -24 dB stores 5; a fall, or a rise of up to 1 dB, stores 0.
  if (have_prev_) onset_.push_back(static_cast<float>(std::max(0.0, level - prev_db_ - 1)));
  prev_db_ = level;
  have_prev_ = true;
}

double TempoAnalyzer::autocorrelation(const std::vector<double>& c, double energy, long lag) const {
  long n = static_cast<long>(c.size());
  if (lag < 1 || lag >= n) return 0;
  double s = 0;
  for (long i = 0; i + lag < n; ++i) s += c[i] * c[i + lag];
  // Both sums are divided by their own number of terms, so a long lag is not marked down for
  // having fewer products.
  return s / double(n - lag) / (energy / double(n));
}

std::optional<TempoEstimate> TempoAnalyzer::estimate() const {
  double h = hop_seconds();
  long n = static_cast<long>(onset_.size());
  if (h <= 0 || h * double(n) < 8) return std::nullopt;

  double mean = 0;
  for (float v : onset_) mean += v;
  mean /= double(n);
  std::vector<double> c(onset_.size());
  double energy = 0;
  for (long i = 0; i < n; ++i) {
    c[i] = onset_[i] - mean;
    energy += c[i] * c[i];
  }
  if (energy <= 1e-9) return std::nullopt;

  // Rounded inwards to stay within the range: at 22050 Hz a hop lasts about 0.00998 s, which gives
  // lags 34 to 85.
  long lower = static_cast<long>(std::ceil((1.0 / 3.0) / h));
  long upper = static_cast<long>(std::floor((6.0 / 7.0) / h));
  if (!(upper + 1 < n / 2) || !(lower > 1)) return std::nullopt;

  // One spare lag on each side lets the peak test and the parabola read both neighbours at the
  // ends of the range.
  std::vector<double> table(upper - lower + 3);
  for (long lag = lower - 1; lag <= upper + 1; ++lag) table[lag - lower + 1] = autocorrelation(c, energy, lag);
  auto in_range = [&](long lag) { return table[lag - lower + 1]; };

  long best_lag = -1;
  double best = 0;
  for (long lag = lower; lag <= upper; ++lag) {
    double v = in_range(lag);
    if (v < in_range(lag - 1) || v < in_range(lag + 1)) continue;
    // A later peak must be clearly stronger: among similar peaks the fastest tempo wins.
    if (best_lag < 0 || v > 1.05 * best) {
      best_lag = lag;
      best = v;
    }
  }
  if (best_lag < 0 || best < 0.12) return std::nullopt;

  double lag = peak_lag(in_range, best_lag);

  // Longer multiples of the period measure it more finely, as long as they stay strong.
  auto any_lag = [&](long l) { return autocorrelation(c, energy, l); };
  for (int t : {2, 4, 8}) {
    long m = std::lround(lag * t);
    // Keeps more than a quarter of the envelope overlapping itself; a larger multiple would
    // overlap even less, so the loop ends.
    if (m + 3 >= (3 * n) / 4) break;
    long pos = m - 2;
    double top = any_lag(pos);
    for (long l = m - 1; l <= m + 2; ++l) {
      double v = any_lag(l);
      if (v > top) {
        top = v;
        pos = l;
      }
    }
    if (top < 0.6 * best) break;
    // Dividing by t also divides the error: lag 50.3 doubled is searched at 99 to 103, and a peak
    // at 100.8 there gives 50.4.
    lag = peak_lag(any_lag, pos) / t;
  }

  TempoEstimate out;
  out.beat_period = lag * h;
  out.bpm = 60 / out.beat_period;
  out.confidence = std::min(1.0, best);
  return out;
}

}  // namespace tessaro::effects
