#pragma once
// Level matching of vocal-free pieces: each stretch of a piece is compared with the same
// stretch of the song in the bass band (35-120 Hz), where both should carry the same drums and
// bass, and raised to the song's level when the measurements clearly agree. A piece is only
// ever made louder, by at most 4 dB, and never above -1 dBFS.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log_fn.h"
#include "render/instrumental_plan.h"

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

// Matches one span: the source and piece sample files, where the span begins in each, its
// length. A source that ends early ends the span quietly.
Result<> match_instrumental_span(const std::filesystem::path& source, const std::filesystem::path& piece,
                                 int64_t source_start, int64_t piece_start, int64_t frames, int rate,
                                 const LogFn& log);

// Decodes the source up to the last span's end and matches every span. Only a failure on a
// span's piece file is an error; a source that cannot be decoded skips the matching (logged).
struct PieceSampleFile {
  std::filesystem::path path;
  int64_t piece_start = 0;  // frame of the song where the piece's audio begins
};
Result<> match_instrumental_levels(const Ctx& ctx, const std::filesystem::path& ffmpeg,
                                   const std::filesystem::path& source, const std::filesystem::path& temp_dir,
                                   const std::vector<PieceSpan>& spans, const std::vector<PieceSampleFile>& pieces,
                                   const LogFn& log);

}  // namespace tessaro::render
