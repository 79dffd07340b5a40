#pragma once
// Lays a clean edit on the timeline: every edited word's window is silenced in the song, and
// each action that has a sound of its own adds its replacement stream over the window. This is
// the one place that knows the action names.
#include <memory>
#include <string>
#include <vector>

#include "base/log_fn.h"
#include "effects/repeat.h"
#include "effects/words.h"
#include "render/replacements.h"
#include "render/timeline.h"

namespace tessaro::render {

struct InstrumentalLayout;

struct EditLayout {
  std::vector<effects::ReducedWord> words;
  std::vector<double> gains;  // one per word; 0 or missing: the effect keeps its fixed level
  effects::RepeatPlan repeat;
  // What "scratch" words play: the scratch sound or the user's own, decoded; without one
  // those words stay silent.
  SoundFrames sound;
  double sound_volume = 1;  // the custom sound's volume
  // More windows the repeat donor search must avoid (instrumental stretches).
  std::vector<effects::Window> extra_protected;
  LogFn log;  // receives the "[effects] repeat donor ..." lines
  // Vocal-free pieces over their words, with the song ducked under them.
  std::shared_ptr<const InstrumentalLayout> instrumental = nullptr;
};

struct LaidOut {
  size_t silenced_windows = 0;
  size_t replacements = 0;
  std::string description;  // for the render's printed summary
};

// The song is read from the timeline's source; lowpass and reverse streams read it there too.
LaidOut lay_out_edits(Timeline& timeline, const SongSource& song, const EditLayout& layout);

// Frames before this one sound the same whatever the source's analysis finds: no edit that
// needs it (a level-matched effect, a repeat donor) sounds there, and no stream starting
// before it runs on past it, so a render laid out without the analysis can be followed from
// here by one laid out with it. INT64_MAX when the words need no analysis.
int64_t analysis_free_frames(const std::vector<effects::ReducedWord>& words, bool needs_analysis);
// The same when the level-matched words marked in `settled` already have their final gains
// (a repeat word never has before the whole song is analysed).
int64_t settled_frames(const std::vector<effects::ReducedWord>& words, const std::vector<bool>& settled);

// The frame a render must start from so that `frame` and every frame after it sound as in a
// render from the song's start: moved back to the start of any stream running across it,
// since a stream (a filter, a reversal, a loop) begins at its window's start.
int64_t stream_safe_start(const std::vector<effects::ReducedWord>& words, int64_t frame);

// Gains as the effect stages quantised them (four decimals), so a level-matched effect
// sounds as it did.
double quantized_gain(double gain);

}  // namespace tessaro::render
