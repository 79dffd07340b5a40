#pragma once
// A clean edit in which the "instrumental" words are replaced by vocal-free pieces: the
// pieces are planned onto their words, decoded once, level-matched to the song, and laid on
// the render's timeline with the song ducked under them; every other word renders as in any
// edit. Usable without the editor: the batch tool gives its own hooks and logs.
#include <cstddef>
#include <vector>

#include "base/context.h"
#include "base/log_fn.h"
#include "render/instrumental_plan.h"
#include "render/render_edit.h"

namespace tessaro::render {

struct PiecesRenderResult {
  int fallback_words = 0;           // instrumental words no piece could serve, rendered muted
  std::vector<size_t> fallback_at;  // where those words are in request.words
  std::vector<size_t> used_pieces;  // indexes of the pieces heard in the output
};

struct PiecesRenderLogs {
  LogFn warn;         // "warning: instrumental piece ..." lines; empty: standard error
  LogFn level_match;  // "[effects] Instrumental level ..." lines; empty: the standard log
};

// `request.words` may hold any actions; request.instrumental and request.extra_protected are
// filled here. hooks.planner.on_analyzing is called once when pieces are used or effects
// need levels. The pieces' decoded samples are deleted before this returns.
Result<PiecesRenderResult> render_audio_with_pieces_using(const Ctx& ctx, const FfmpegTool& tool,
                                                          RenderRequest request,
                                                          const std::vector<InstrumentalPiece>& pieces,
                                                          const RenderHooks& hooks, const PiecesRenderLogs& logs = {});

}  // namespace tessaro::render
