/*
 * Decides which words a vocal-free piece can cover and where in the song its audio plays. The
 * shared plan() gives each instrumental word to the first piece in list order that can serve it
 * and turns a word without one into a mute; words with other actions pass through.
 * instrumental_spans then changes the granted windows into sorted, non-overlapping frame spans,
 * and instrumental_runs, which relies on that order, joins touching spans under one envelope.
 * Times become whole frames through instrumental_frame, so span edges can be compared for
 * equality.
 */
#include "render/instrumental_plan.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "render/instrumental_streams.h"

namespace tessaro::render {

namespace {

struct Decoding {
  std::shared_ptr<PieceSamples> samples;
  int64_t frames = 0;
};
using DecodeStep = std::function<Result<Decoding>(size_t piece)>;

InstrumentalPlan plan(const std::vector<effects::ReducedWord>& words, const std::vector<InstrumentalPiece>& pieces,
                      const DecodeStep& decode, const LogFn& warn) {
  InstrumentalPlan out;
  out.decoded.resize(pieces.size());
  std::vector<bool> tried(pieces.size(), false);
  auto say = [&](const std::string& line) {
    if (warn) warn(line);
  };
  for (size_t at = 0; at < words.size(); ++at) {
    const auto& w = words[at];
    if (w.action != effects::action::kInstrumental) {
      out.other_words.push_back(w);
      continue;
    }
    bool served = false;
    for (size_t i = 0; i < pieces.size() && !served; ++i) {
      const InstrumentalPiece& p = pieces[i];
      DecodedPiece& d = out.decoded[i];
      // The whole word must lie in the piece's core; an empty or reversed word fits none and ends
      // up muted.
      if (!(p.core_start <= w.start && w.start < w.end && w.end <= p.core_end)) continue;
      // A piece is decoded only once, when a word first falls in its core, and a failure is
      // remembered, so it is warned about once.
      if (!tried[i]) {
        tried[i] = true;
        auto r = decode(i);
        if (!r) {
          say(format("warning: instrumental piece %q: %v", {p.file, r.error()}));
          d.failed = true;
        } else {
          d.samples = r->samples;
          d.frames = r->frames;
        }
      }
      const double ws = std::max(p.core_start, w.start - kInstrumentalLeadIn);
      const double we = std::min(p.core_end, w.end + kInstrumentalTail);
      const int64_t s = instrumental_frame(ws), e = instrumental_frame(we), at = instrumental_frame(p.piece_start);
      if (d.failed || s >= e) continue;
      // Frames are counted from the piece's own beginning: with piece_start at 10 s and a window
      // ending at 12.5 s it needs 2.5 s of them. A piece too short here can still serve an earlier
      // word.
      if (d.frames < e - at) {
        say(format("warning: instrumental piece %q is too short: need %d samples, decoded %d",
                   {p.file, e - at, d.frames}));
        continue;
      }
      d.windows.push_back({{ws, we}, w.start, w.end});
      served = true;
    }
    if (!served) {
      out.other_words.push_back({w.start, w.end, effects::action::kMute});
      ++out.fallback_words;
      out.fallback_at.push_back(at);
    }
  }
  return out;
}

}  // namespace

int64_t instrumental_frame(double seconds) { return static_cast<int64_t>(std::llround(seconds * kSampleRate)); }

double SampleEnvelope::weight(int64_t n) const {
  const double rise = fade_in > 0 ? std::clamp(static_cast<double>(n - start) / static_cast<double>(fade_in), 0.0, 1.0)
                                  : (n >= start ? 1.0 : 0.0);
  const double fall = fade_out > 0 ? std::clamp(static_cast<double>(end - n) / static_cast<double>(fade_out), 0.0, 1.0)
                                   : (n < end ? 1.0 : 0.0);
  // The lower of the two slopes counts, so in an envelope shorter than its fades they cross
  // instead of multiplying.
  return std::min(rise, fall);
}

bool InstrumentalPlan::any_window() const {
  for (const auto& d : decoded)
    if (!d.windows.empty()) return true;
  return false;
}

InstrumentalPlan plan_instrumental(const std::vector<effects::ReducedWord>& words,
                                   const std::vector<InstrumentalPiece>& pieces, const PieceDecoder& decode,
                                   const LogFn& warn) {
  return plan(
      words, pieces,
      [&](size_t i) -> Result<Decoding> {
        auto r = decode(pieces[i]);
        if (!r) return fail(r.error());
        return Decoding{*r, piece_frames(**r)};
      },
      warn);
}

InstrumentalPlan plan_instrumental_frames(const std::vector<effects::ReducedWord>& words,
                                          const std::vector<InstrumentalPiece>& pieces,
                                          const std::function<int64_t(size_t piece)>& frames, const LogFn& warn) {
  return plan(
      words, pieces,
      [&](size_t i) -> Result<Decoding> {
        const int64_t n = frames(i);
        // Takes the path of a failed decode: one warning, and the piece serves no word.
        if (n < 0) return fail("decode WAV: exit status 1");
        return Decoding{nullptr, n};
      },
      warn);
}

std::vector<PieceSpan> instrumental_spans(const std::vector<DecodedPiece>& decoded) {
  // A fade fills the gap between window edge and word, up to kInstrumentalFadeFrames; with no gap
  // it is 0 and the edge is hard.
  auto fade = [](int64_t v) { return v < 1 ? int64_t{0} : std::min(v, kInstrumentalFadeFrames); };
  std::vector<PieceSpan> spans;
  for (size_t i = 0; i < decoded.size(); ++i)
    for (const auto& w : decoded[i].windows) {
      PieceSpan s;
      s.piece = i;
      s.start = instrumental_frame(w.window.start);
      s.end = instrumental_frame(w.window.end);
      s.fade_in = fade(instrumental_frame(w.word_start) - s.start);
      s.fade_out = fade(s.end - instrumental_frame(w.word_end));
      spans.push_back(s);
    }
  std::stable_sort(spans.begin(), spans.end(), [](const PieceSpan& a, const PieceSpan& b) { return a.start < b.start; });
  std::vector<PieceSpan> kept;
  for (PieceSpan s : spans) {
    if (!kept.empty()) {
      PieceSpan& last = kept.back();
      // Overlapping or touching spans of one piece merge: 1000-2000 and 1500-2600 become
      // 1000-2600, with the fade-out of the span that ends last.
      if (last.piece == s.piece && last.end >= s.start) {
        if (last.start == s.start) last.fade_in = std::min(last.fade_in, s.fade_in);
        if (s.end > last.end) {
          last.end = s.end;
          last.fade_out = s.fade_out;
        } else if (s.end == last.end) {
          last.fade_out = std::min(last.fade_out, s.fade_out);
        }
        continue;
      }
      // Between pieces the earlier span wins: 1500-2600 after 1000-2000 is cut to 2000-2600. It
      // then touches its predecessor, so instrumental_runs puts both in one run and this fade_in
      // has no effect.
      if (s.start < last.end) s.start = last.end;
      if (s.start >= s.end) continue;
    }
    kept.push_back(s);
  }
  return kept;
}

std::vector<InstrumentalRun> instrumental_runs(const std::vector<PieceSpan>& spans,
                                               const std::vector<DecodedPiece>& decoded) {
  std::vector<InstrumentalRun> runs;
  for (const PieceSpan& s : spans) {
    if (runs.empty() || runs.back().spans.back().end != s.start) runs.emplace_back();
    runs.back().spans.push_back(s);
  }
  for (auto& run : runs) {
    SampleEnvelope& e = run.envelope;
    e.start = run.spans.front().start;
    e.end = run.spans.back().end;
    e.fade_in = run.spans.front().fade_in;
    e.fade_out = run.spans.back().fade_out;
    // Fades are shortened to leave words at full level, also those of inner spans: with start 1000
    // and fade_in 441, a word at 1300 leaves 300, and one already running at the start leaves 0.
    for (const auto& d : decoded)
      for (const auto& w : d.windows) {
        const int64_t u = instrumental_frame(w.word_start), b = instrumental_frame(w.word_end);
        if (e.start < b && u < e.start + e.fade_in) e.fade_in = std::max<int64_t>(0, u - e.start);
        if (u < e.end && e.end - e.fade_out < b) e.fade_out = std::max<int64_t>(0, e.end - b);
      }
  }
  return runs;
}

}  // namespace tessaro::render
