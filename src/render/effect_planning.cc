/*
 * Decides what a render has to learn about its source and turns the answer into effect gains and a
 * repeat plan. The needs are worked out first from the words and the BPM tag; the caller then
 * hands them back together with the analysis result. A failed analysis is logged and leaves the
 * gains empty, which the layout takes as fixed levels.
 */
#include "render/effect_planning.h"

#include <cmath>

#include "base/standard_log.h"
#include "base/text.h"
#include "metadata/bpm.h"
#include "metadata/id3_render.h"

namespace tessaro::render {

namespace fs = std::filesystem;
using effects::ReducedWord;

std::string gains_text(const std::vector<double>& gains) {
  std::string s = "[";
  for (size_t i = 0; i < gains.size(); ++i) {
    if (i) s += ' ';
    s += shortest_float(gains[i]);
  }
  return s + "]";
}

EffectPlanner EffectPlanner::editor(LogFn log, std::function<void()> on_analyzing) {
  EffectPlanner p;
  p.form = PlannerForm::Editor;
  p.log = std::move(log);
  p.on_analyzing = std::move(on_analyzing);
  p.read_bpm = [](const fs::path& path) { return metadata::read_bpm(path); };
  return p;
}

// `on_analyzing` stays empty here, so it has to be tested before it is called: an empty
// std::function throws.
EffectPlanner EffectPlanner::core() {
  EffectPlanner p;
  p.form = PlannerForm::Core;
  p.log = standard_log;
  p.read_bpm = [](const fs::path& path) { return metadata::read_bpm(path); };
  return p;
}

PlanNeeds planning_needs(const EffectPlanner& planner, const fs::path& source, const std::vector<ReducedWord>& words) {
  PlanNeeds n;
  n.level_matching = effects::level_matched_actions(words);
  n.repeat = effects::has_repeat(words);
  // NaN stands for "no tag" and stays in place when no repeat word asks for it or the reader finds
  // nothing.
  n.tag_bpm = NAN;
  if (n.repeat && planner.read_bpm) {
    if (auto bpm = planner.read_bpm(source)) n.tag_bpm = *bpm;
  }
  n.want_tempo = n.repeat && !effects::plausible_tag_bpm(n.tag_bpm);
  return n;
}

EffectPlan plan_from_analysis(const EffectPlanner& planner, const PlanNeeds& needs, const std::vector<ReducedWord>& words,
                              const Result<effects::SourceAnalysis>& analysis,
                              const std::optional<Result<effects::SourceLevels>>& sound_levels) {
  const bool editor = planner.form == PlannerForm::Editor;
  auto log = [&](const std::string& line) {
    if (planner.log) planner.log(line);
  };
  EffectPlan out;
  // Words that need nothing get the default plan, and a failed analysis is then not even logged.
  if (!needs.analysis()) return out;
  if (!analysis) {
    log(format(editor ? "[effects] level analysis failed; using fixed effect levels: %v"
                      : "[effects] WARNING: level analysis failed; using fixed effect levels: %v",
               {analysis.error()}));
  }
  if (needs.repeat) {
    std::optional<effects::TempoEstimate> estimate;
    if (analysis && needs.want_tempo) estimate = analysis->tempo;
    // A plan is made even after a failed analysis, from the tag BPM alone with a duration of 0.
    out.repeat = effects::new_repeat_plan(estimate, needs.tag_bpm, analysis ? analysis->duration : 0);
    log("[effects] " + out.repeat.describe());
  }
  if (needs.level_matching && analysis) {
    std::optional<effects::SourceLevels> scratch;
    // Three cases: no sound was measured, measuring failed, or there are levels. The first two
    // both leave `scratch` empty, but only the failure is logged.
    if (sound_levels) {
      if (*sound_levels) {
        scratch = **sound_levels;
      } else {
        log(format(editor ? "[effects] scratch level analysis failed; scratch keeps its own level: %v"
                          : "[effects] WARNING: scratch level analysis failed; scratch keeps its own level: %v",
                   {sound_levels->error()}));
      }
    }
    out.gains = effects::plan_effect_gains(words, analysis->profile, scratch);
    if (editor) log(format("[effects] level-matched gains: %s", {gains_text(out.gains)}));
  }
  return out;
}

}  // namespace tessaro::render
