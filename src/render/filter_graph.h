#pragma once
// The one FFmpeg filter graph of a clean edit: the source silenced under every edited word,
// a replacement stream per word (tone, noise, scratch, filtered source, repeated music) cut
// to the word's edit window and delayed into place, and everything mixed back together.
//
// The editor and the core library (shared with the batch tool) build the same design with a
// few differences in labels and in the final mix; GraphForm selects which.
#include <string>
#include <vector>

#include "base/editor_log.h"
#include "effects/repeat.h"
#include "effects/words.h"

namespace tessaro::render {

enum class GraphForm { Editor, Core };

struct GraphOptions {
  GraphForm form = GraphForm::Editor;
  // Editor: the render has a second input (scratch or custom sound) for "scratch" words.
  bool scratch_in_use = false;
  // Core: the installed FFmpeg's amix has "normalize"; without it the mix is scaled back up.
  bool amix_has_normalize = true;
  // Core: more windows the repeat donor search must avoid (instrumental stretches).
  std::vector<effects::Window> extra_protected;
  // Receives the "[effects] repeat donor ..." lines (editor log, or the process's log).
  LogFn log;
};

struct FilterGraph {
  std::string text;
  bool scratch_used = false;  // some scratch chain reads input 1
};

// gains: one per word (0 or missing: the effect keeps its fixed level).
FilterGraph build_filter_graph(const std::vector<effects::ReducedWord>& words, const std::vector<double>& gains,
                               const effects::RepeatPlan& plan, const GraphOptions& options);

// The editor's builder (ProcessAudio and ProcessAudioWithSound).
std::string build_editor_filter_graph(const std::vector<effects::Word>& words, bool scratch_in_use,
                                      const std::vector<double>& gains, const effects::RepeatPlan& plan,
                                      LogFn log);
// The core library's builders: amix with "normalize", no extra protected windows.
FilterGraph build_filter_string(const std::vector<effects::CoreWord>& words, LogFn log);
FilterGraph build_filter_string_with_plan(const std::vector<effects::CoreWord>& words,
                                          const std::vector<double>& gains, const effects::RepeatPlan& plan,
                                          LogFn log);
FilterGraph build_filter_string_with_repeat(const std::vector<effects::CoreWord>& words,
                                            const std::vector<double>& gains, const effects::RepeatPlan& plan,
                                            bool amix_has_normalize,
                                            const std::vector<effects::Window>& extra_protected, LogFn log);

// The graph of an empty word list: the source, only reformatted.
inline constexpr const char* kEmptyWordsGraph = "[0:a]aformat=sample_fmts=s16:sample_rates=44100[out]";

// Volume (matched gain, else the default text) and the short fades of an effect stream.
std::string gain_and_fade_filter(const std::string& default_volume, bool mono_to_stereo, double gain,
                                 double window_length);
// Plays a donor stretch over the window length: padded when bar-aligned, looped when it
// came from a clean gap shorter than the window.
std::string repeat_clip_filter(bool aligned, double donor_start, double donor_end, double window_length);
// Puts the user's custom sound, at the given volume, in place of input 1 of a finished graph.
std::string custom_sound_filter(const std::string& graph, double volume);
// Mixes effect streams over the main stream into `out`. With "normalize" one amix does it;
// without, every effect is padded and the older amix's division by the input count is undone.
void append_fixed_mix(std::vector<std::string>& chains, const std::string& main_label,
                      const std::vector<std::string>& effect_labels, bool normalize, const std::string& pad_prefix,
                      const std::string& out_label);

}  // namespace tessaro::render
