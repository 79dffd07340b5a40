/*
 * Writes an edit as the text of an FFmpeg filter graph. The builder first gathers windows, counts
 * and the mute expression, then emits the chains for the muted song, one group of chains for each
 * word that has a sound, and a final mix. The label of the current song track is passed along in a
 * member, because a repeat splits that track and moves it on. The editor and core forms share this
 * path but differ in labels, scratch handling and mixing.
 */
#include "render/filter_graph.h"

#include <algorithm>
#include <optional>

#include "base/text.h"

namespace tessaro::render {

using effects::ReducedWord;
using effects::RepeatPlan;
using effects::Window;
namespace action = effects::action;

namespace {

constexpr const char* kFadesFormat = "afade=t=in:d=%.3f,afade=t=out:st=%.3f:d=%.3f";

// A length of 0.5 with a fade of 0.01 starts the fade out at 0.490. The start is held at 0 or
// above, since a negative time has no meaning here.
std::string fades(double fade, double length) {
  return format(kFadesFormat, {fade, std::max(0.0, length - fade), fade});
}

// adelay takes whole milliseconds; truncation keeps the effect from starting late.
long long delay_ms(double start) { return static_cast<long long>(start * 1000); }

// Searches the original text and continues after each hit, so inserted text is not searched again.
// `from` must not be empty: an empty match would not advance the position and the loop would not
// end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out.append(to);
  }
  out.append(s, pos, std::string::npos);
  return out;
}

// Walks the words once, emitting chains in order; the two forms differ only where noted.
class Builder {
 public:
  // The builder holds references to its arguments, so they must outlive it. It is meant for one
  // build, as the chains and counters only grow.
  Builder(const std::vector<ReducedWord>& words, const std::vector<double>& gains, const RepeatPlan& plan,
          const GraphOptions& options)
      : words_(words), gains_(gains), plan_(plan), opt_(options), core_(options.form == GraphForm::Core) {}

  FilterGraph build() {
    if (words_.empty()) return {kEmptyWordsGraph, false};
    collect_windows();
    // Needs the scratch count and mute expression from the step before, and sets the track label
    // that the words and the final mix use.
    first_chains();
    for (size_t i = 0; i < words_.size(); ++i)
      if (windows_[i]) emit_word(i, *windows_[i]);
    final_mix();
    // Chains are collected one by one and joined with ";", FFmpeg's separator between chains.
    return {join(chains_, ";"), scratch_used_};
  }

 private:
  void collect_windows() {
    windows_.resize(words_.size());
    for (size_t i = 0; i < words_.size(); ++i) {
      Window w;
      if (!effects::window_for_word(words_[i].action, words_[i].start, words_[i].end, w)) continue;
      windows_[i] = w;
      running_max_ = std::max(running_max_, w.end);
      // Only scratch words with a window are counted, because these are the ones that later take a
      // split label. A count that did not match would leave a split output unconnected.
      if (words_[i].action == action::kScratch) ++scratch_count_;
      if (words_[i].action == action::kReverse) any_reverse_ = true;
    }
    protected_ = effects::protected_windows(words_);
    // Built before the extra windows are added, so those are avoided by the donor search but not
    // muted by this graph.
    mute_expression_ = protected_.empty() ? "" : effects::mute_volume_expression(protected_);
    if (core_) {
      for (const auto& w : opt_.extra_protected) {
        running_max_ = std::max(running_max_, w.end);
        protected_.push_back(w);
      }
    }
    // Comes last because the search is given the finished list; a window added later could be
    // missed.
    donors_.emplace(protected_);
  }

  void first_chains() {
    // Restarts the timestamps at zero, so that window times count from the first sample.
    chains_.push_back("[0:a]asetpts=PTS-STARTPTS[main]");
    // `eval=frame` computes the volume again for each frame. The filter's default evaluates it
    // once, which could not follow the windows.
    std::string mute = mute_expression_.empty() ? "[main]anull[muted]"
                                                : format("[main]volume='%s':eval=frame[muted]", {mute_expression_});
    if (core_) {
      chains_.push_back(std::move(mute));
      if (scratch_count_ > 1) chains_.push_back("[1:a]asplit=" + std::to_string(scratch_count_) + split_labels("s"));
    } else {
      // The editor refers to input 1 only when the caller says there is one; a reference to an
      // absent input would make FFmpeg reject the graph.
      if (opt_.scratch_in_use && scratch_count_ == 1) chains_.push_back("[1:a]asetpts=PTS-STARTPTS[scratch]");
      if (opt_.scratch_in_use && scratch_count_ > 1)
        chains_.push_back("[1:a]asplit=" + std::to_string(scratch_count_) + split_labels("sc"));
      chains_.push_back(std::move(mute));
    }
    // From here on this is the label that carries the muted song. A link label can be consumed
    // only once, so whoever uses it must leave a new one here or be the last.
    source_ = "[muted]";
  }

  // Prefix "s" with three scratch words gives "[s0][s1][s2]".
  std::string split_labels(const char* prefix) const {
    std::string s;
    for (size_t i = 0; i < scratch_count_; ++i) s += format("[%s%d]", {prefix, i});
    return s;
  }

  // A missing gain reads as 0, which selects the effect's fixed level.
  double gain(size_t i) const { return i < gains_.size() ? gains_[i] : 0; }

  void emit_word(size_t i, const Window& w) {
    const std::string& act = words_[i].action;
    const double d = w.end - w.start;
    // The delay is given twice in the chains below, once per channel; with one value only the
    // first channel would be moved.
    const long long ms = delay_ms(w.start);
    // Editor labels follow the word index; core labels count the emitted streams.
    const size_t k = core_ ? emitted_ : i;
    if (act == action::kBeep) {
      chains_.push_back(format("sine=f=800:d=%.3f[b%d]", {d, k}));
      chains_.push_back(format("[b%d]%s,adelay=%d|%d[e%d]",
                               {k, gain_and_fade_filter("0.9", true, gain(i), d), ms, ms, k}));
      add_effect(format("[e%d]", {k}));
    } else if (act == action::kWhiteNoise) {
      chains_.push_back(format("anoisesrc=d=%.3f:c=white:r=44100:a=%g[n%d]", {d, 0.3, k}));
      chains_.push_back(format("[n%d]%s,adelay=%d|%d[e%d]",
                               {k, gain_and_fade_filter("", true, gain(i), d), ms, ms, k}));
      add_effect(format("[e%d]", {k}));
    } else if (act == action::kLowpass) {
      // The stretch is cut from the untouched input, since the muted track is silent there.
      // Running the filter twice makes the slope steeper. The padding and second trim force the
      // clip to the window's length even if the song ends inside it.
      double fade = std::min(0.01, d / 2);
      chains_.push_back(format(
          "[0:a]atrim=%.3f:%.3f,asetpts=PTS-STARTPTS,lowpass=f=%d:p=2,lowpass=f=%d:p=2,afade=t=in:d=%.3f,"
          "afade=t=out:st=%.3f:d=%.3f,apad,atrim=duration=%.3f,adelay=%d|%d[e%d]",
          {w.start, w.end, 200, 200, fade, std::max(0.0, d - fade), fade, d, ms, ms, k}));
      add_effect(format("[e%d]", {k}));
    } else if (act == action::kReverse) {
      // The fades follow the reversal in the chain, so the fade in shapes what is heard first,
      // which is the end of the original stretch.
      double fade = std::min(0.015, d / 2);
      chains_.push_back(format(
          "[0:a]atrim=%.3f:%.3f,asetpts=PTS-STARTPTS,acrusher=bits=6:mix=1,highpass=f=250,lowpass=f=4500,"
          "areverse,afade=t=in:d=%.3f,afade=t=out:st=%.3f:d=%.3f,apad,atrim=duration=%.3f,adelay=%d|%d[e%d]",
          {w.start, w.end, fade, std::max(0.0, d - fade), fade, d, ms, ms, k}));
      add_effect(format("[e%d]", {k}));
    } else if (act == action::kScratch) {
      emit_scratch(i, w, d, ms, k);
    } else if (act == action::kRepeat) {
      emit_repeat(i, w, d, ms, k);
    }
    // Every other action is a plain mute, which the mute chain already does.
  }

  void emit_scratch(size_t i, const Window& w, double d, long long ms, size_t k) {
    (void)w;
    // No default volume and no spreading to stereo: without a gain the sound is only faded.
    std::string stage = gain_and_fade_filter("", false, gain(i), d);
    if (core_) {
      // A single scratch word reads the input directly. With more, each takes the next split
      // output in word order, matching the labels written at the start.
      std::string input = scratch_count_ == 1 ? "[1:a]" : format("[s%d]", {next_scratch_++});
      // The trim only shortens: a sound shorter than the window ends early and leaves silence.
      chains_.push_back(format("%satrim=0:%.3f,asetpts=PTS-STARTPTS,%s,adelay=%d|%d[e%d]", {input, d, stage, ms, ms, k}));
      add_effect(format("[e%d]", {k}));
      scratch_used_ = true;
      return;
    }
    // Without a second input there is nothing to play: the word stays muted.
    if (!opt_.scratch_in_use) return;
    std::string input = scratch_count_ == 1 ? "[scratch]" : format("[sc%d]", {next_scratch_++});
    chains_.push_back(format("%satrim=0:%.3f,asetpts=PTS-STARTPTS,%s,adelay=%d|%d[scr%d]", {input, d, stage, ms, ms, k}));
    add_effect(format("[scr%d]", {k}));
    scratch_used_ = true;
  }

  void emit_repeat(size_t i, const Window& w, double d, long long ms, size_t k) {
    double search_end = std::max(w.end + d, running_max_);
    // Kept for later repeats, which therefore search at least as far as this one did.
    running_max_ = search_end;
    auto choice = donors_->choose(plan_, w.start, w.end, search_end);
    // Leaves before any chain is written, so the track label stays valid and the word stays muted.
    if (!choice) return;
    if (opt_.log) opt_.log(format("[effects] %s (word %.3f-%.3f)", {choice->describe(), w.start, w.end}));
    // One copy supplies the donor clip and the other carries the song on. Taking the clip from the
    // muted track keeps the sound of muted words out of it. If words 2 and 5 repeat, the second
    // split reads [mutedAfterRepeat2] and produces [mutedAfterRepeat5].
    chains_.push_back(format("%sasplit=2[mutedAfterRepeat%d][repeatSource%d]", {source_, i, i}));
    chains_.push_back(format("[repeatSource%d]%s,adelay=%d|%d[e%d]",
                             {i, repeat_clip_filter(choice->bars != 0, choice->start, choice->end, d), ms, ms, k}));
    add_effect(format("[e%d]", {k}));
    source_ = format("[mutedAfterRepeat%d]", {i});
  }

  // The count advances only when a stream is really added, so a repeat without a donor leaves no
  // gap in the core numbering.
  void add_effect(std::string label) {
    effects_.push_back(std::move(label));
    ++emitted_;
  }

  void final_mix() {
    // With nothing to mix, the pass-through filter only gives the track its output name.
    if (effects_.empty()) {
      chains_.push_back(source_ + "anull[out]");
      return;
    }
    // The mix for an amix without the `normalize` option, where its scaling has to be undone by
    // hand.
    if (core_ && !opt_.amix_has_normalize) {
      append_fixed_mix(chains_, source_, effects_, false, "legacyEffects", "[out]");
      return;
    }
    // The effects are mixed among themselves first, for as long as the last one runs. Without
    // `normalize=0` amix would lower each input according to how many there are.
    chains_.push_back(join(effects_, "") +
                      format("amix=inputs=%d:duration=longest:normalize=0[effects]", {effects_.size()}));
    if (core_ && any_reverse_) {
      // The reversed stretch can outlast the song; the constant-1 copy of the source ends the
      // product exactly where the source ends.
      chains_.push_back(source_ + "[effects]amix=inputs=2:duration=longest:normalize=0[mixed]");
      chains_.push_back("[0:a]asetpts=PTS-STARTPTS,aeval=1:c=same[control]");
      chains_.push_back("[mixed][control]amultiply[out]");
      return;
    }
    // The song is the first input, so the output ends with it and an effect that runs longer is
    // cut off.
    chains_.push_back(source_ + "[effects]amix=inputs=2:duration=first:normalize=0[out]");
  }

  const std::vector<ReducedWord>& words_;
  const std::vector<double>& gains_;
  const RepeatPlan& plan_;
  const GraphOptions& opt_;
  const bool core_;

  // One entry per word, empty where the word has no window.
  std::vector<std::optional<Window>> windows_;
  std::vector<Window> protected_;
  std::optional<effects::DonorSearch> donors_;
  std::string mute_expression_;
  // Latest window end, later widened by the repeats.
  double running_max_ = 0;
  size_t scratch_count_ = 0;
  // Next split output to hand out; stays below the scratch count.
  size_t next_scratch_ = 0;
  bool any_reverse_ = false;
  bool scratch_used_ = false;
  size_t emitted_ = 0;
  // Current label of the muted song, brackets included.
  std::string source_;
  std::vector<std::string> chains_;
  std::vector<std::string> effects_;
};

}  // namespace

// A positive gain wins over the default volume, and with neither there are only fades. A mono
// effect with gain 0.5672 starts "pan=stereo|c0=c0|c1=c0,volume=0.5672", which copies the one
// channel to both at full level. The default "0.9" gives just "volume=0.9" and leaves the upmix to
// FFmpeg.
std::string gain_and_fade_filter(const std::string& default_volume, bool mono_to_stereo, double gain,
                                 double window_length) {
  double fade = std::min(0.01, window_length / 2);
  std::string f = fades(fade, window_length);
  if (gain > 0 && mono_to_stereo) return format("%s,volume=%.4f,%s", {"pan=stereo|c0=c0|c1=c0", gain, f});
  if (gain > 0) return format("volume=%.4f,%s", {gain, f});
  if (!default_volume.empty()) return format("volume=%s,%s", {default_volume, f});
  return f;
}

// An aligned donor plays once and is followed by silence, while any other is looped to fill the
// window. For a donor of 0.4 s in a window of 1 s that means 0.6 s of silence or two and a half
// passes. The loop has no end of its own, so the trim after it is what stops the stream.
std::string repeat_clip_filter(bool aligned, double donor_start, double donor_end, double window_length) {
  std::string f = gain_and_fade_filter("", false, 0, window_length);
  if (aligned)
    return format("atrim=%.3f:%.3f,asetpts=PTS-STARTPTS,apad,atrim=duration=%.3f,%s",
                  {donor_start, donor_end, window_length, f});
  return format("atrim=%.3f:%.3f,asetpts=PTS-STARTPTS,aloop=loop=-1:size=2147483647,atrim=duration=%.3f,%s",
                {donor_start, donor_end, window_length, f});
}

// The replacement runs on the graph alone, before the new chain is put in front, so that chain
// keeps its own "[1:a]". The graph may name that input only once, because [customSound] is a link
// that can be read once; the builder's graphs keep to this by splitting the input when several
// words need it.
std::string custom_sound_filter(const std::string& graph, double volume) {
  return format("[1:a]volume=%.3f[customSound];", {volume}) + replace_all(graph, "[1:a]", "[customSound]");
}

// Mixes the main track with the effects at full level, whether or not amix can switch off its
// scaling. The main track comes first, so its length sets the length of the output.
void append_fixed_mix(std::vector<std::string>& chains, const std::string& main_label,
                      const std::vector<std::string>& effect_labels, bool normalize, const std::string& pad_prefix,
                      const std::string& out_label) {
  const size_t inputs = effect_labels.size() + 1;
  if (normalize) {
    chains.push_back(main_label + join(effect_labels, "") +
                     format("amix=inputs=%d:duration=first:normalize=0", {inputs}) + out_label);
    return;
  }
  if (effect_labels.empty()) {
    chains.push_back(main_label + "anull" + out_label);
    return;
  }
  // Scaling depends on how many inputs are still running, so the level would jump whenever an
  // effect ended. Endless padding keeps them all running until the main track stops.
  std::string pads;
  for (size_t i = 0; i < effect_labels.size(); ++i) {
    std::string pad = format("[%sPad%d]", {pad_prefix, i});
    chains.push_back(effect_labels[i] + "apad" + pad);
    pads += pad;
  }
  // With three effects there are four inputs: amix brings each down to a quarter and `volume=4`
  // restores it.
  chains.push_back(main_label + pads + format("amix=inputs=%d:duration=first,volume=%d", {inputs, inputs}) +
                   out_label);
}

FilterGraph build_filter_graph(const std::vector<ReducedWord>& words, const std::vector<double>& gains,
                               const RepeatPlan& plan, const GraphOptions& options) {
  // The builder is a temporary used within this statement, so its references stay valid.
  return Builder(words, gains, plan, options).build();
}

std::string build_editor_filter_graph(const std::vector<effects::Word>& words, bool scratch_in_use,
                                      const std::vector<double>& gains, const RepeatPlan& plan, LogFn log) {
  GraphOptions o;
  o.form = GraphForm::Editor;
  o.scratch_in_use = scratch_in_use;
  o.log = std::move(log);
  return build_filter_graph(effects::reduce(words), gains, plan, o).text;
}

FilterGraph build_filter_string_with_repeat(const std::vector<effects::CoreWord>& words,
                                            const std::vector<double>& gains, const RepeatPlan& plan,
                                            bool amix_has_normalize, const std::vector<Window>& extra_protected,
                                            LogFn log) {
  GraphOptions o;
  o.form = GraphForm::Core;
  o.amix_has_normalize = amix_has_normalize;
  o.extra_protected = extra_protected;
  o.log = std::move(log);
  // The words are reduced here, so the gains must be in the order of the reduced list.
  return build_filter_graph(effects::reduce(words), gains, plan, o);
}

FilterGraph build_filter_string_with_plan(const std::vector<effects::CoreWord>& words,
                                          const std::vector<double>& gains, const RepeatPlan& plan, LogFn log) {
  // Assumes an amix that knows `normalize` and has no extra windows to avoid.
  return build_filter_string_with_repeat(words, gains, plan, true, {}, std::move(log));
}

FilterGraph build_filter_string(const std::vector<effects::CoreWord>& words, LogFn log) {
  // Empty gains put all effects at their fixed levels.
  return build_filter_string_with_plan(words, {}, RepeatPlan{}, std::move(log));
}

}  // namespace tessaro::render
