/*
 * Turns the reduced words of an edit into ducks and replacement streams on a timeline, and works
 * out at which frames a render may be split without cutting a stream. The layout first finds each
 * word's window, then silences the protected windows, and only then builds the donor search, which
 * has to know all of them. A second pass over the words adds the streams, and the instrumental
 * pieces come last. The frame helpers round windows through the same placement function as the
 * streams, so both agree to the frame.
 */
#include "render/edit_layout.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>

#include "base/text.h"
#include "render/instrumental_streams.h"

namespace tessaro::render {

using effects::Window;
namespace action = effects::action;

namespace {

constexpr double kBeepHz = 800;
constexpr double kBeepAmplitude = 0.125;  // the tone generator's fixed level, 1/8 of full scale
constexpr double kBeepDefaultVolume = 0.9;
constexpr double kNoiseAmplitude = 0.3;
constexpr double kLowpassHz = 200;
constexpr double kFade = 0.01;
constexpr double kReverseFade = 0.015;
// A mono effect reaches each channel of the stereo mix at -3 dB unless its gain stage spreads
// it to both channels at full level.
constexpr double kMonoUpmix = 0.70710678118654752;

double round_to(double v, double step) { return std::round(v / step) * step; }

// The fade is capped at half the window, so a short word still gets a rise and a fall. A window of
// 0.008 s with a limit of 0.01 gives 0.004 s, or 176 frames, where a long window gets the full
// 441. Callers that want only the span pass a limit of 0.
Placement place(const Window& w, double fade_limit) {
  const double d = w.end - w.start;
  Placement p;
  // Both ends are rounded from song time rather than adding a rounded length to the start, so two
  // windows that meet at one time also meet at one frame.
  p.span = {to_frames(w.start), to_frames(w.end)};
  p.fade = to_frames(round_to(std::min(fade_limit, d / 2), 0.001));
  return p;
}

}  // namespace

// Half steps round away from zero; 0.56724 becomes 0.5672.
double quantized_gain(double gain) { return round_to(gain, 0.0001); }

namespace {

// The spans of the words whose sound is a stream, which holds state from its window's start.
std::vector<FrameSpan> stream_spans(const std::vector<effects::ReducedWord>& words) {
  std::vector<FrameSpan> spans;
  for (const auto& word : words) {
    Window w;
    if (!effects::window_for_word(word.action, word.start, word.end, w)) continue;
    const std::string& act = word.action;
    // Mutes are ducks, which hold no state; only streams must not be cut.
    if (act == action::kBeep || act == action::kWhiteNoise || act == action::kScratch || act == action::kRepeat ||
        act == action::kLowpass || act == action::kReverse)
      spans.push_back(place(w, 0).span);
  }
  return spans;
}

// Moves the point back until no span runs across it. A span that ends exactly at the point does
// not count as crossing. INT64_MAX comes back unchanged, since no span can end after it.
int64_t before_streams(const std::vector<FrameSpan>& spans, int64_t until) {
  // A stream straddling the point would restart mid-window: start there.
  for (bool moved = true; moved;) {
    moved = false;
    // One pass is not enough, because the new point may lie inside a span already checked. With
    // spans 100-200 and 150-300 and the point at 250, the first pass moves it to 150 and the
    // second to 100. The point only gets smaller, so the loop ends.
    for (const auto& s : spans)
      if (s.begin < until && s.end > until) {
        until = s.begin;
        moved = true;
      }
  }
  return until;
}

}  // namespace

int64_t settled_frames(const std::vector<effects::ReducedWord>& words, const std::vector<bool>& settled) {
  // Stays at INT64_MAX when no word depends on the analysis.
  int64_t until = INT64_MAX;
  for (size_t i = 0; i < words.size(); ++i) {
    Window w;
    if (!effects::window_for_word(words[i].action, words[i].start, words[i].end, w)) continue;
    const FrameSpan span = place(w, 0).span;
    const std::string& act = words[i].action;
    const bool level_matched = act == action::kBeep || act == action::kWhiteNoise || act == action::kScratch;
    // An index past the end of `settled` counts as not settled, so an empty vector holds back all
    // level-matched words. A repeat ignores the flag altogether.
    if ((level_matched && !(i < settled.size() && settled[i])) || act == action::kRepeat)
      until = std::min(until, span.begin);
  }
  // The first dependent word may start inside an earlier stream, so the limit is moved back to
  // that stream's start. The clamp keeps the result a valid frame count if a span begins before
  // frame 0.
  return std::max<int64_t>(0, before_streams(stream_spans(words), until));
}

int64_t stream_safe_start(const std::vector<effects::ReducedWord>& words, int64_t frame) {
  return std::max<int64_t>(0, before_streams(stream_spans(words), frame));
}

int64_t analysis_free_frames(const std::vector<effects::ReducedWord>& words, bool needs_analysis) {
  if (!needs_analysis) return INT64_MAX;
  return settled_frames(words, {});
}

LaidOut lay_out_edits(Timeline& timeline, const SongSource& song, const EditLayout& layout) {
  const auto& words = layout.words;
  LaidOut out;
  // Indexed like the words; an empty entry marks a word without a window, which the second pass
  // skips.
  std::vector<std::optional<Window>> windows(words.size());
  // Latest window end seen so far. It has to cover all the words before the first repeat is
  // placed, hence the separate first pass.
  double running_max = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    Window w;
    if (!effects::window_for_word(words[i].action, words[i].start, words[i].end, w)) continue;
    windows[i] = w;
    running_max = std::max(running_max, w.end);
  }
  std::vector<Window> protect = effects::protected_windows(words);
  for (const auto& w : protect) {
    timeline.add_duck(std::make_unique<MuteDuck>(FrameSpan{to_frames(w.start), to_frames(w.end)},
                                                 MuteDuck::kDefaultRampFrames));
    ++out.silenced_windows;
  }
  // These windows are kept away from the donor search but get no duck here and are not counted as
  // silenced.
  for (const auto& w : layout.extra_protected) {
    running_max = std::max(running_max, w.end);
    protect.push_back(w);
  }
  const effects::DonorSearch donors(protect);

  std::map<std::string, size_t> counts;
  // A missing, zero or negative gain all come out as 0, which the branches below read as "use the
  // fixed level".
  auto gain = [&](size_t i) { return i < layout.gains.size() && layout.gains[i] > 0 ? layout.gains[i] : 0.0; };
  for (size_t i = 0; i < words.size(); ++i) {
    if (!windows[i]) continue;
    const Window& w = *windows[i];
    const std::string& act = words[i].action;
    const double g = gain(i);
    std::unique_ptr<Replacement> stream;
    if (act == action::kBeep) {
      // A matched gain is applied to both channels as it is. The fixed level includes the upmix
      // factor: 0.9 * 0.7071 is about 0.636, which brings the 0.125 tone to about 0.08.
      const float level = static_cast<float>(g > 0 ? quantized_gain(g) : kBeepDefaultVolume * kMonoUpmix);
      stream = std::make_unique<GeneratedStream>(place(w, kFade), std::make_unique<Tone>(kBeepHz, kBeepAmplitude),
                                                 level, level);
    } else if (act == action::kWhiteNoise) {
      const float level = static_cast<float>(g > 0 ? quantized_gain(g) : kMonoUpmix);
      // Seeded by the word's place in the song: the same edit always sounds the same.
      const uint64_t seed = 0x5EEDull ^ (static_cast<uint64_t>(to_frames(w.start)) * 0x9E3779B97F4A7C15ull);
      stream = std::make_unique<GeneratedStream>(place(w, kFade), std::make_unique<Noise>(seed, kNoiseAmplitude),
                                                 level, level);
    } else if (act == action::kLowpass) {
      stream = std::make_unique<LowpassedSong>(place(w, kFade), song, kLowpassHz);
    } else if (act == action::kReverse) {
      stream = std::make_unique<ReversedSong>(place(w, kReverseFade), song);
    } else if (act == action::kScratch) {
      if (layout.sound) {
        // Gain and volume are rounded separately before they are multiplied, so a gain of 0.56724
        // at volume 0.8 gives 0.5672 * 0.8 = 0.45376.
        const double level = (g > 0 ? quantized_gain(g) : 1.0) * round_to(layout.sound_volume, 0.001);
        stream = std::make_unique<SoundLoop>(place(w, kFade), layout.sound, static_cast<float>(level));
      }
    } else if (act == action::kRepeat) {
      const double d = w.end - w.start;
      // The search reaches at least one window length past the word: for a last window of 10-12 s
      // it ends at 14. The wider end is kept for the repeats that follow, so the order of the
      // words matters.
      const double search_end = std::max(w.end + d, running_max);
      running_max = search_end;
      // Without a donor no stream is made and the word stays silent.
      if (auto choice = donors.choose(layout.repeat, w.start, w.end, search_end)) {
        if (layout.log) layout.log(format("[effects] %s (word %.3f-%.3f)", {choice->describe(), w.start, w.end}));
        stream = std::make_unique<DonorStream>(place(w, kFade), timeline,
                                               FrameSpan{to_frames(choice->start), to_frames(choice->end)},
                                               choice->bars == 0);
      }
    }
    // Every other action is a plain mute, which the silenced window already is.
    if (stream) {
      // Only words that really got a stream are counted, so a scratch word without a sound does
      // not show up in the summary.
      timeline.add(std::move(stream));
      ++counts[act];
      ++out.replacements;
    }
  }
  if (layout.instrumental)
    if (size_t n = lay_out_instrumental(timeline, song, *layout.instrumental); n > 0) {
      counts[action::kInstrumental] += n;
      out.replacements += n;
    }
  out.description = format("%d silenced windows, %d replacements", {out.silenced_windows, out.replacements});
  if (!counts.empty()) {
    std::string parts;
    // The map iterates in key order, so the parts are sorted by action name and not by their place
    // in the song.
    for (const auto& [name, n] : counts) parts += (parts.empty() ? "" : ", ") + format("%s %d", {name, n});
    out.description += " (" + parts + ")";
  }
  return out;
}

}  // namespace tessaro::render
