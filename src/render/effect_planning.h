#pragma once
// Effect levels and the repeat tempo of a render. Both come from the render's one decode of
// the source (levels always, the tempo when a "repeat" word needs it and the file's BPM tag
// is not usable). Every failure here only degrades the render to fixed levels; it is
// logged, never returned.
//
// The editor and the core library plan the same way; PlannerForm selects their log texts and
// whether progress is reported.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log_fn.h"
#include "effects/levels.h"
#include "effects/repeat.h"
#include "effects/words.h"

namespace tessaro::render {

enum class PlannerForm { Editor, Core };

struct EffectPlanner {
  PlannerForm form = PlannerForm::Editor;
  LogFn log;                           // editor log, or the process's standard log
  std::function<void()> on_analyzing;  // editor: the "analyzing" progress stage
  // The source's tag BPM; nothing when it has none.
  std::function<std::optional<double>(const std::filesystem::path&)> read_bpm;

  // The editor: log is the editor's log, which lives above this layer.
  static EffectPlanner editor(LogFn log, std::function<void()> on_analyzing);
  // The core library: the standard log.
  static EffectPlanner core();
};

// What a render's words ask of the analysis.
struct PlanNeeds {
  bool level_matching = false;  // some beep, scratch or white-noise word has a window
  bool repeat = false;          // some repeat word has a window
  bool want_tempo = false;      // repeat words and no plausible tag BPM
  double tag_bpm = 0;           // NaN when there is none
  bool analysis() const { return level_matching || repeat; }
};
// Reads the tag BPM only when a repeat word needs it.
PlanNeeds planning_needs(const EffectPlanner& planner, const std::filesystem::path& source,
                         const std::vector<effects::ReducedWord>& words);

struct EffectPlan {
  std::vector<double> gains;  // empty when not computed
  effects::RepeatPlan repeat;
};

// The gains and repeat plan from the source's analysis and, when a scratch or custom sound
// plays, that sound's levels (an error when it could not be measured).
EffectPlan plan_from_analysis(const EffectPlanner& planner, const PlanNeeds& needs,
                              const std::vector<effects::ReducedWord>& words,
                              const Result<effects::SourceAnalysis>& analysis,
                              const std::optional<Result<effects::SourceLevels>>& sound_levels);

// Go-style list text of the gains ("[0.5672 0 1.2]").
std::string gains_text(const std::vector<double>& gains);


}  // namespace tessaro::render
