#pragma once
// Level matching of vocal-free pieces: each stretch of a piece is compared with the same
// stretch of the song in the bass band (35-120 Hz), where both should carry the same drums and
// bass, and raised to the song's level when the measurements clearly agree. A piece is only
// ever made louder, by at most 4 dB, and never above -1 dBFS.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "base/log_fn.h"
#include "render/instrumental_plan.h"
#include "render/timeline.h"

namespace tessaro::render {

// A 2nd-order Butterworth section in transposed direct form II.
struct BassSection {
  double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  double s1 = 0, s2 = 0;
  double sample(double x) {
    const double y = b0 * x + s1;
    s1 = b1 * x - a1 * y + s2;
    s2 = b2 * x - a2 * y;
    return y;
  }
};
BassSection butterworth(int rate, double cutoff_hz, bool highpass);

// One channel's band filter: 35 Hz high-pass, then 120 Hz low-pass.
class BassFilter {
 public:
  explicit BassFilter(int rate) : high_(butterworth(rate, 35, true)), low_(butterworth(rate, 120, false)) {}
  double sample(double x) { return low_.sample(high_.sample(x)); }

 private:
  BassSection high_, low_;
};

// The correction in dB that brings the piece to the song's bass level, 0 for none. Both are
// `frames` interleaved stereo frames of the same stretch.
double instrumental_gain_db(const float* source, const float* piece, size_t frames, int rate);

// Raises the frames by `db`, limited per 5 ms block to -1 dBFS true peak, with the first and
// last frames left at their level.
void apply_instrumental_gain(float* frames, size_t count, int rate, double db);

// The estimated true peak around frame j (both channels, the frame and three points between
// it and the next).
double interpolated_peak(const float* frames, size_t count, size_t j);

// Matches frames [done, frames) of one span, 8 s at a time, each stretch on its own: `song`
// is the render's decoded song from `source_start`, `piece` the piece's sample file from
// `piece_start`. Returns the frames matched: fewer when the song has fewer frames there (so far).
Result<int64_t> match_instrumental_span(const SongSource& song, const std::filesystem::path& piece,
                                        int64_t source_start, int64_t piece_start, int64_t frames, int rate,
                                        const LogFn& log, int64_t done = 0);

struct PieceSampleFile {
  std::filesystem::path path;
  int64_t piece_start = 0;  // frame of the song where the piece's audio begins
};

// Matches each span when the render first needs its frames, from the song the render decodes
// itself, so the source is decoded once. A span's piece frames are rewritten in place before
// any of them is read; a song that ends inside a span ends its matching quietly. Safe to call
// from the render's threads in turn (one at a time is enough, but a lock keeps it simple).
class InstrumentalMatcher {
 public:
  InstrumentalMatcher(std::vector<PieceSpan> spans, std::vector<PieceSampleFile> pieces, LogFn log);
  // Matches `span` as far as `song` reaches (a growing song is waited for); only a failure
  // on the piece's file is an error.
  Result<> ensure(const PieceSpan& span, const SongSource& song);

 private:
  std::mutex mu_;
  std::vector<PieceSpan> spans_;
  std::vector<int64_t> done_;  // frames matched, by span
  std::vector<PieceSampleFile> pieces_;
  LogFn log_;
};

}  // namespace tessaro::render
