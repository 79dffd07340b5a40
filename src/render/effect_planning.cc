#include "render/effect_planning.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "metadata/bpm.h"
#include "metadata/id3_render.h"
#include "platform/process.h"
#include "proc/tools.h"

namespace tessaro::render {

namespace fs = std::filesystem;
using effects::ReducedWord;

void standard_log(std::string_view message) { metadata::core_log(message); }

std::string gains_text(const std::vector<double>& gains) {
  std::string s = "[";
  for (size_t i = 0; i < gains.size(); ++i) {
    if (i) s += ' ';
    s += shortest_float(gains[i]);
  }
  return s + "]";
}

EffectPlanner EffectPlanner::editor(std::function<void()> on_analyzing) {
  EffectPlanner p;
  p.form = PlannerForm::Editor;
  p.log = [](std::string_view line) { write_log(line); };
  p.on_analyzing = std::move(on_analyzing);
  p.resolve_ffmpeg = [] { return proc::ToolRunner::editor().resolve("ffmpeg"); };
  p.read_bpm = [](const fs::path& path) { return metadata::read_bpm(path); };
  return p;
}

EffectPlanner EffectPlanner::core(fs::path ffmpeg) {
  EffectPlanner p;
  p.form = PlannerForm::Core;
  p.log = standard_log;
  p.resolve_ffmpeg = [ffmpeg]() -> Result<fs::path> {
    if (!ffmpeg.empty()) return ffmpeg;
    return proc::ToolRunner::core().resolve("ffmpeg");
  };
  p.read_bpm = [](const fs::path& path) { return metadata::read_bpm(path); };
  return p;
}

Result<effects::SourceAnalysis> analyze_source(const Ctx& ctx, const fs::path& ffmpeg, const fs::path& path,
                                               bool with_tempo) {
  if (ctx && ctx->done()) return fail(*ctx->err());
  platform::SpawnOptions so;
  so.argv = {ffmpeg.string(), "-v",    "error", "-nostdin", "-i",   path.string(), "-map",  "0:a:0",
             "-vn",           "-ac",   "1",     "-ar",      "22050", "-f",         "s16le", "pipe:1"};
  auto spawned = platform::Process::spawn(so);
  if (!spawned) return fail(spawned.error());
  std::shared_ptr<platform::Process> child(std::move(*spawned));
  int hook = ctx ? ctx->on_done([child] { child->kill(); }) : -1;

  // Standard error on its own thread: a chatty decoder must never block on a full pipe.
  std::string err_text;
  std::thread drain([&] {
    char buf[8192];
    for (;;) {
      auto n = child->read_stderr(buf, sizeof buf);
      if (!n || *n == 0) break;
      err_text.append(buf, *n);
    }
  });

  effects::PcmReader reader = [&](char* buf, size_t n) -> Result<size_t> { return child->read_stdout(buf, n); };
  auto analysis = effects::read_source_analysis(reader, effects::kAnalysisSampleRate, with_tempo,
                                                effects::kAnalysisBlockSeconds);
  if (!analysis) child->kill();
  drain.join();
  auto status = child->wait();
  if (hook >= 0) ctx->remove_on_done(hook);
  if (!analysis) return fail(analysis.error());
  if (!status.success()) {
    Error exit_error = ctx && ctx->done() ? *ctx->err() : Error(status.text());
    return fail(errorf("decode for level analysis: %v: %s", {exit_error, trim(err_text)}));
  }
  return analysis;
}

EffectPlan plan_effects(const Ctx& ctx, const EffectPlanner& planner, const fs::path& source,
                        const std::vector<ReducedWord>& words, const fs::path& scratch_sound) {
  const bool editor = planner.form == PlannerForm::Editor;
  auto log = [&](const std::string& line) {
    if (planner.log) planner.log(line);
  };
  EffectPlan out;
  const bool level_matching = effects::level_matched_actions(words);
  const bool repeat = effects::has_repeat(words);
  if (!level_matching && !repeat) return out;

  if (planner.on_analyzing) planner.on_analyzing();

  double tag_bpm = NAN;
  if (repeat && planner.read_bpm) {
    if (auto bpm = planner.read_bpm(source)) tag_bpm = *bpm;
  }
  const bool want_tempo = repeat && !effects::plausible_tag_bpm(tag_bpm);

  Result<fs::path> ffmpeg = planner.resolve_ffmpeg ? planner.resolve_ffmpeg() : fail("ffmpeg not found");
  Result<effects::SourceAnalysis> analysis =
      ffmpeg ? analyze_source(ctx, *ffmpeg, source, want_tempo) : Result<effects::SourceAnalysis>(fail(ffmpeg.error()));
  if (!analysis) {
    log(format(editor ? "[effects] level analysis failed; using fixed effect levels: %v"
                      : "[effects] WARNING: level analysis failed; using fixed effect levels: %v",
               {analysis.error()}));
  }

  if (repeat) {
    std::optional<effects::TempoEstimate> estimate;
    if (analysis) estimate = analysis->tempo;
    out.repeat = effects::new_repeat_plan(estimate, tag_bpm, analysis ? analysis->duration : 0);
    log("[effects] " + out.repeat.describe());
  }

  if (level_matching && analysis) {
    std::optional<effects::SourceLevels> scratch_levels;
    if (!scratch_sound.empty()) {
      auto scratch = analyze_source(ctx, *ffmpeg, scratch_sound, false);
      if (scratch) {
        scratch_levels = scratch->profile.source();
      } else {
        log(format(editor ? "[effects] scratch level analysis failed; scratch keeps its own level: %v"
                          : "[effects] WARNING: scratch level analysis failed; scratch keeps its own level: %v",
                   {scratch.error()}));
      }
    }
    out.gains = effects::plan_effect_gains(words, analysis->profile, scratch_levels);
    if (editor) log(format("[effects] level-matched gains: %s", {gains_text(out.gains)}));
  }
  return out;
}

}  // namespace tessaro::render
