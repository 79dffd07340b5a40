/*
 * Compares a piece with the song in the bass band and rewrites the piece's sample file louder
 * where the two clearly agree. InstrumentalMatcher::ensure looks up the span and how far it has
 * got; match_instrumental_span then reads song and piece in stretches, instrumental_gain_db
 * measures each, and apply_instrumental_gain raises it under a peak limit. Frames are interleaved
 * stereo floats, 8 bytes each in the file.
 */
#include "render/instrumental_levels.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>

#include "base/text.h"

namespace tessaro::render {

namespace fs = std::filesystem;

namespace {

// Mean square a block must exceed to be measured. At 44100 Hz a block has 2205 frames in two
// channels, so the energy floor is 2205 * 2 * 0.00016 = 0.7056.
constexpr double kFloorPerSample = 0.00016;
constexpr double kCorrelation = 0.995;
constexpr double kAgreeDB = 0.3;
constexpr double kMinDB = 0.35;
constexpr double kMaxDB = 4;
constexpr double kCeiling = 0.891250938;

// Reads count frames at frame `first`; `got` tells how many there were before the end.
bool read_frames(std::fstream& f, int64_t first, size_t count, std::vector<float>& out, size_t& got) {
  out.assign(2 * count, 0.0f);
  // A read that hit the end leaves failbit set, and seekg would then do nothing.
  f.clear();
  f.seekg(static_cast<std::streamoff>(first) * 8);
  f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(count * 8));
  got = static_cast<size_t>(f.gcount()) / 8;
  return !f.bad();
}

}  // namespace

BassSection butterworth(int rate, double f, bool highpass) {
  const double w = 2 * std::numbers::pi * f / rate;
  const double alpha = std::sin(w) / std::sqrt(2.0);
  const double a0 = 1 + alpha;
  const double c = highpass ? (1 + std::cos(w)) / 2 : (1 - std::cos(w)) / 2;
  const double b1 = highpass ? -2 * c : 2 * c;
  BassSection s;
  s.b0 = c / a0;
  s.b1 = b1 / a0;
  s.b2 = c / a0;
  s.a1 = -2 * std::cos(w) / a0;
  s.a2 = (1 - alpha) / a0;
  return s;
}

double instrumental_gain_db(const float* source, const float* piece, size_t frames, int rate) {
  BassFilter src[2] = {BassFilter(rate), BassFilter(rate)}, pc[2] = {BassFilter(rate), BassFilter(rate)};
  // The filters start from zero state, so the first 35 ms feed them but aren't measured.
  const size_t warm = static_cast<size_t>(rate) * 35 / 1000;
  const size_t block = static_cast<size_t>(rate) / 20;
  const double floor = static_cast<double>(block) * 2 * kFloorPerSample;
  double pe = 0, se = 0, cross = 0;
  size_t in_block = 0;
  std::vector<double> records;
  for (size_t k = 0; k < frames; ++k) {
    double s[2], p[2];
    for (int c = 0; c < 2; ++c) {
      s[c] = src[c].sample(source[2 * k + c]);
      p[c] = pc[c].sample(piece[2 * k + c]);
    }
    if (k < warm) continue;
    for (int c = 0; c < 2; ++c) {
      pe += p[c] * p[c];
      se += s[c] * s[c];
      cross += s[c] * p[c];
    }
    if (++in_block < block) continue;
    // A block counts only if it ends at least 35 ms before the stretch does, is loud enough on
    // both sides and correlates closely; cross keeps its sign, so an inverted piece fails.
    if (k + 1 + warm <= frames && pe > floor && se > floor && cross >= kCorrelation * std::sqrt(se * pe))
      records.push_back(10 * std::log10(se / pe));
    pe = se = cross = 0;
    in_block = 0;
  }
  if (records.size() < 2) return 0;
  std::sort(records.begin(), records.end());
  const size_t n = records.size();
  const double median = n % 2 ? records[n / 2] : (records[n / 2 - 1] + records[n / 2]) / 2;
  size_t agree = 0;
  for (double r : records)
    if (std::abs(r - median) <= kAgreeDB) ++agree;
  // Two thirds of the blocks must lie within 0.3 dB of the median. Records 1.0, 1.1, 1.2 and 3.0
  // have median 1.15 and three agree, so 9 >= 8 holds and 1.15 dB is returned.
  if (agree > 1 && 3 * agree >= 2 * n && median >= kMinDB && median <= kMaxDB) return median;
  return 0;
}

double interpolated_peak(const float* frames, size_t count, size_t j) {
  auto at = [&](int64_t i, int c) {
    i = std::clamp<int64_t>(i, 0, static_cast<int64_t>(count) - 1);
    return static_cast<double>(frames[2 * i + c]);
  };
  double peak = 0;
  const int64_t k = static_cast<int64_t>(j);
  for (int c = 0; c < 2; ++c) {
    const double ym = at(k - 1, c), y0 = at(k, c), y1 = at(k + 1, c), y2 = at(k + 2, c);
    peak = std::max(peak, std::abs(y0));
    for (double t : {0.25, 0.5, 0.75}) {
      // A Catmull-Rom cubic through four neighbouring samples finds peaks between them: 0, 1, 1, 0
      // gives 1.125 at t = 0.5.
      const double v = y0 + 0.5 * t * ((y1 - ym) + t * ((2 * ym - 5 * y0 + 4 * y1 - y2) + t * (3 * (y0 - y1) + y2 - ym)));
      peak = std::max(peak, std::abs(v));
    }
  }
  return peak;
}

void apply_instrumental_gain(float* frames, size_t count, int rate, double db) {
  if (count == 0) return;
  const double target = std::pow(10.0, db / 20);
  const size_t block = static_cast<size_t>(rate) / 200;
  const size_t blocks = (count + block - 1) / block;
  // All gains are set before a sample changes, because interpolated_peak also reads frames of the
  // neighbouring blocks.
  std::vector<double> g(blocks);
  for (size_t b = 0; b < blocks; ++b) {
    double peak = 0;
    for (size_t j = b * block; j < std::min(count, (b + 1) * block); ++j)
      peak = std::max(peak, interpolated_peak(frames, count, j));
    // A 4 dB target is a factor of 1.585, but a block peaking at 0.7 is held to 0.891 / 0.7 =
    // 1.273. A block already above the ceiling keeps factor 1.
    const double limit = peak > 0 ? kCeiling / peak : target;
    g[b] = std::max(1.0, std::min(target, limit));
  }
  const double ramp = static_cast<double>(std::min<size_t>(count / 2, static_cast<size_t>(rate) / 40));
  for (size_t b = 0; b < blocks; ++b) {
    // Each block edge takes the lower of the two adjoining gains, so the line inside a block never
    // exceeds that block's gain and meets the next block without a step.
    const double from = std::min(g[b], g[b == 0 ? 0 : b - 1]);
    const double to = std::min(g[b], g[b + 1 < blocks ? b + 1 : b]);
    const size_t first = b * block, len = std::min(count, first + block) - first;
    for (size_t p = 0; p < len; ++p) {
      const size_t j = first + p;
      double gain = from + (to - from) * static_cast<double>(p) / static_cast<double>(len);
      // Gain starts and ends at 1 over up to 25 ms, so stretches raised by different amounts join
      // without a jump.
      const double edge = std::min({static_cast<double>(j), static_cast<double>(count - j - 1), ramp});
      gain = ramp > 0 ? 1 + (gain - 1) * edge / ramp : 1;
      frames[2 * j] *= static_cast<float>(gain);
      frames[2 * j + 1] *= static_cast<float>(gain);
    }
  }
}

Result<int64_t> match_instrumental_span(const SongSource& song, const fs::path& piece, int64_t source_start,
                                        int64_t piece_start, int64_t frames, int rate, const LogFn& log,
                                        int64_t done) {
  std::fstream pc(piece, std::ios::in | std::ios::out | std::ios::binary);
  if (!pc) return fail(format("open %s: cannot read and write", {piece.string()}));
  const int64_t chunk = 8 * static_cast<int64_t>(rate);
  std::vector<float> s, p;
  while (done < frames) {
    const size_t n = static_cast<size_t>(std::min(chunk, frames - done));
    s.resize(2 * n);
    if (auto r = song.read(source_start + done, n, s.data()); !r) return fail(r.error());
    // A stretch the song only partly covers is left untouched, and a later call can resume at the
    // returned count.
    if (song.frames() < source_start + done + static_cast<int64_t>(n)) return done;  // not (yet) there
    size_t got = 0;
    if (!read_frames(pc, piece_start + done, n, p, got)) return fail(format("read %s", {piece.string()}));
    if (got < n) return fail(format("read %s: unexpected end of file", {piece.string()}));
    const double db = instrumental_gain_db(s.data(), p.data(), n, rate);
    if (db > 0) {
      apply_instrumental_gain(p.data(), n, rate, db);
      pc.clear();
      pc.seekp(static_cast<std::streamoff>(piece_start + done) * 8);
      pc.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(n * 8));
      pc.flush();
      if (!pc) return fail(format("write %s", {piece.string()}));
      if (log)
        log(format("[effects] Instrumental level match at %.3fs: +%.2f dB before peak control",
                   {static_cast<double>(source_start + done) / rate, db}));
    }
    done += static_cast<int64_t>(n);
  }
  return done;
}

InstrumentalMatcher::InstrumentalMatcher(std::vector<PieceSpan> spans, std::vector<PieceSampleFile> pieces, LogFn log)
    : spans_(std::move(spans)), done_(spans_.size(), 0), pieces_(std::move(pieces)), log_(std::move(log)) {}

Result<> InstrumentalMatcher::ensure(const PieceSpan& span, const SongSource& song) {
  // Held during the matching, so a second thread that needs the span waits until its frames are
  // rewritten.
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = 0; i < spans_.size(); ++i) {
    const PieceSpan& s = spans_[i];
    if (s.start != span.start || s.piece != span.piece) continue;
    const int64_t length = s.end - s.start;
    if (done_[i] >= length) return {};
    const auto& p = pieces_[s.piece];
    auto r = match_instrumental_span(song, p.path, s.start, s.start - p.piece_start, length, kSampleRate, log_,
                                     done_[i]);
    if (!r)
      return fail(errorf("match instrumental levels at %.3fs: %w",
                         {static_cast<double>(s.start + done_[i]) / kSampleRate, r.error()}));
    done_[i] = *r;
    return {};
  }
  // A span that wasn't given to the constructor is left as it is, without an error.
  return {};
}

}  // namespace tessaro::render
