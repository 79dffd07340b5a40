#pragma once
// Which vocal-free piece serves which "instrumental" word, and where on the sample timeline
// each piece is heard: the windows, the spans cut from them, the runs of back-to-back spans
// and the envelope each run fades in and out with. All positions are whole frames at the
// engine's rate, so the splice lands on the same frame in the ducked song and in the piece.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log_fn.h"
#include "effects/words.h"
#include "render/dsp.h"

namespace tessaro::render {

// A downloaded piece: its audio starts at the song time piece_start and is meant to replace
// the song between core_start and core_end (seconds).
struct InstrumentalPiece {
  std::string file;
  double piece_start = 0, piece_end = 0, core_start = 0, core_end = 0;
};

// The part of a piece used for one word: the word with its lead-in and tail, cut to the core.
struct InstrumentalWindow {
  effects::Window window;
  double word_start = 0, word_end = 0;
};

// A piece's samples as the engine reads them: interleaved stereo floats at the engine's rate
// in a file of their own, deleted with this object.
class PieceSamples;

struct DecodedPiece {
  std::shared_ptr<PieceSamples> samples;  // none until decoded
  int64_t frames = 0;
  bool failed = false;  // a decode failed: the piece serves nothing in this render
  std::vector<InstrumentalWindow> windows;
};

// One stretch of the song taken from one piece (frames, end exclusive; fades in frames).
struct PieceSpan {
  size_t piece = 0;
  int64_t start = 0, end = 0, fade_in = 0, fade_out = 0;
};

// A weight rising linearly over fade_in frames from start, 1 in the middle, falling linearly
// over fade_out frames to end; 0 outside.
struct SampleEnvelope {
  int64_t start = 0, end = 0, fade_in = 0, fade_out = 0;
  double weight(int64_t n) const;
};

// Spans that follow each other without a gap, and the one envelope they share, so pieces
// joined back to back do not dip at the join.
struct InstrumentalRun {
  SampleEnvelope envelope;
  std::vector<PieceSpan> spans;
};

inline constexpr double kInstrumentalLeadIn = 0.25;
inline constexpr double kInstrumentalTail = 0.15;
inline constexpr int64_t kInstrumentalFadeFrames = kSampleRate * 30 / 1000;

// Seconds to frames, rounded half away from zero.
int64_t instrumental_frame(double seconds);

// Decodes one piece (on its first use); the error is the piece's warning.
using PieceDecoder = std::function<Result<std::shared_ptr<PieceSamples>>(const InstrumentalPiece& piece)>;
// Frames a decoded piece holds.
int64_t piece_frames(const PieceSamples& samples);

struct InstrumentalPlan {
  std::vector<DecodedPiece> decoded;               // one per piece, same order
  std::vector<effects::ReducedWord> other_words;   // every word no piece serves, in order
  int fallback_words = 0;                          // instrumental words turned to "mute"
  std::vector<size_t> fallback_at;                 // where those words are in the word list
  bool any_window() const;
};

// Each "instrumental" word goes to the first piece whose core holds it, whose decode works and
// which is long enough; a word no piece serves becomes "mute" and is counted. Warnings about
// pieces go to `warn`, one line each.
InstrumentalPlan plan_instrumental(const std::vector<effects::ReducedWord>& words,
                                   const std::vector<InstrumentalPiece>& pieces, const PieceDecoder& decode,
                                   const LogFn& warn);
// The test form: the decoder gives only frame counts (negative: the decode fails).
InstrumentalPlan plan_instrumental_frames(const std::vector<effects::ReducedWord>& words,
                                          const std::vector<InstrumentalPiece>& pieces,
                                          const std::function<int64_t(size_t piece)>& frames, const LogFn& warn);

// The spans of every window, sorted by start and merged so that none overlaps another: a
// piece's overlapping windows join, and a later piece never overlaps an earlier one.
std::vector<PieceSpan> instrumental_spans(const std::vector<DecodedPiece>& decoded);

// The spans grouped into runs, each with its envelope; a fade never reaches into any word.
std::vector<InstrumentalRun> instrumental_runs(const std::vector<PieceSpan>& spans,
                                               const std::vector<DecodedPiece>& decoded);

}  // namespace tessaro::render
