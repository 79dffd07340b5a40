#pragma once
// Before a render: one decode of the source (22050 Hz mono 16-bit, streamed) gives the level
// profile for matching effect gains and, when "repeat" words need it, the tempo. The decode
// is skipped entirely when no word needs either. Every failure here only degrades the render
// to fixed levels; it is logged, never returned.
//
// The editor and the core library plan the same way; PlannerForm selects their log texts,
// whether progress is reported and how FFmpeg is found.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/editor_log.h"
#include "base/error.h"
#include "effects/levels.h"
#include "effects/repeat.h"
#include "effects/words.h"

namespace tessaro::render {

enum class PlannerForm { Editor, Core };

struct EffectPlanner {
  PlannerForm form = PlannerForm::Editor;
  LogFn log;                           // editor log, or the process's standard log
  std::function<void()> on_analyzing;  // editor: the "analyzing" progress stage
  // The FFmpeg that decodes for analysis.
  std::function<Result<std::filesystem::path>()> resolve_ffmpeg;
  // The source's tag BPM; nothing when it has none.
  std::function<std::optional<double>(const std::filesystem::path&)> read_bpm;

  // The editor: editor tool rule, editor log.
  static EffectPlanner editor(std::function<void()> on_analyzing);
  // The core library: the given FFmpeg, or the core rule when empty; the standard log.
  static EffectPlanner core(std::filesystem::path ffmpeg);
};

struct EffectPlan {
  std::vector<double> gains;  // empty when not computed
  effects::RepeatPlan repeat;
};

EffectPlan plan_effects(const Ctx& ctx, const EffectPlanner& planner, const std::filesystem::path& source,
                        const std::vector<effects::ReducedWord>& words, const std::filesystem::path& scratch_sound);

// Decodes the first audio stream of path through ffmpeg and measures it as it streams.
Result<effects::SourceAnalysis> analyze_source(const Ctx& ctx, const std::filesystem::path& ffmpeg,
                                               const std::filesystem::path& path, bool with_tempo);

// Go-style list text of the gains ("[0.5672 0 1.2]").
std::string gains_text(const std::vector<double>& gains);

// "YYYY/MM/DD HH:MM:SS message" on standard error: the core library's diagnostics.
void standard_log(std::string_view message);

}  // namespace tessaro::render
