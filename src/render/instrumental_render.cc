/*
 * Plans the pieces onto their words, builds a shared layout from that plan and hands the changed
 * request to render_edit. The decoded samples are owned jointly by the plan and the layout, so
 * they stay readable for the whole render. Words without a piece return to the request as ordinary
 * words, while the words with one reach the renderer as runs in the layout.
 */
#include "render/instrumental_render.h"

#include <cmath>
#include <cstdio>

#include "base/standard_log.h"
#include "render/instrumental_levels.h"
#include "render/instrumental_streams.h"

namespace tessaro::render {

namespace fs = std::filesystem;
namespace action = effects::action;

Result<PiecesRenderResult> render_audio_with_pieces_using(const Ctx& ctx, const FfmpegTool& tool, RenderRequest req,
                                                          const std::vector<InstrumentalPiece>& pieces,
                                                          const RenderHooks& hooks, const PiecesRenderLogs& logs) {
  const fs::path temp_dir = req.temp_dir.empty() ? fs::temp_directory_path() : req.temp_dir;
  const LogFn warn = logs.warn ? logs.warn : LogFn([](std::string_view l) { print_line(stderr, l); });
  const LogFn level_log = logs.level_match ? logs.level_match : LogFn([](std::string_view l) { standard_log(l); });

  // Planning must come before req.words is replaced below: fallback_at holds positions in the
  // caller's full list, which would point at other words in the shortened one.
  InstrumentalPlan plan = plan_instrumental(
      req.words, pieces,
      [&](const InstrumentalPiece& p) { return decode_instrumental_piece(ctx, tool.path, p.file, temp_dir); }, warn);
  PiecesRenderResult result;
  result.fallback_words = plan.fallback_words;
  result.fallback_at = plan.fallback_at;

  bool scratch = false, generated = false;
  for (const auto& w : plan.other_words) {
    effects::Window win;
    if (w.action == action::kScratch && effects::window_for_word(w.action, w.start, w.end, win)) scratch = true;
    if (w.action == action::kBeep || w.action == action::kWhiteNoise) generated = true;
  }
  RenderHooks render_hooks = hooks;
  // The caller's hook fires here and is cleared in the copy, so render_edit cannot announce the
  // analysis a second time.
  if (hooks.planner.on_analyzing && (plan.any_window() || scratch || generated)) {
    hooks.planner.on_analyzing();
    render_hooks.planner.on_analyzing = nullptr;  // said once
  }

  auto layout = std::make_shared<InstrumentalLayout>();
  if (plan.any_window()) {
    const auto spans = instrumental_spans(plan.decoded);
    std::vector<PieceSampleFile> files(pieces.size());
    // Every piece gets an entry, even one without samples, whose path stays empty: spans refer to
    // pieces by index, so skipping one would shift all later pieces.
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (plan.decoded[i].samples) files[i].path = plan.decoded[i].samples->path();
      files[i].piece_start = instrumental_frame(pieces[i].piece_start);
    }
    layout->matcher = std::make_shared<InstrumentalMatcher>(spans, files, level_log);
    layout->runs = instrumental_runs(spans, plan.decoded);
    for (size_t i = 0; i < pieces.size(); ++i) {
      layout->samples.push_back(plan.decoded[i].samples);
      layout->piece_starts.push_back(files[i].piece_start);
    }
    // Usage is read from the merged spans, so a piece with several spans is still reported once,
    // in index order.
    std::vector<bool> used(pieces.size(), false);
    for (const auto& s : spans) used[s.piece] = true;
    for (size_t i = 0; i < used.size(); ++i)
      if (used[i]) result.used_pieces.push_back(i);
    // The repeat donor search keeps clear of every stretch a piece may sound in.
    for (const auto& d : plan.decoded)
      for (const auto& w : d.windows)
        req.extra_protected.push_back(
            {std::floor(w.window.start * 1000) / 1000, std::ceil(w.window.end * 1000) / 1000});
  }
  req.words = std::move(plan.other_words);
  if (!layout->runs.empty()) req.instrumental = layout;
  if (auto r = render_edit(ctx, tool, req, render_hooks); !r) return fail(r.error());
  return result;
}

}  // namespace tessaro::render
