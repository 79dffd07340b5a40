#pragma once
// A clean edit from source to finished file: one decode, the edits laid on the sample
// timeline, the frames rendered block by block into the encoder's pipe, and the result put in
// place only when everything succeeded.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "effects/words.h"
#include "render/edit_layout.h"
#include "render/effect_planning.h"
#include "render/decode.h"
#include "render/ffmpeg_child.h"
#include "render/source_identity.h"

namespace tessaro::render {

// A song its caller decoded ahead (the batch tool, while the song was transcribed), from the
// file that had identity `read` when the decode began.
struct Predecoded {
  SourceIdentity read;
  Decoded song;
  bool with_tempo = false;
};

struct RenderRequest {
  std::filesystem::path source;
  std::filesystem::path destination;
  std::string format;  // "opus", else MP3
  std::vector<effects::ReducedWord> words;
  // The sound "scratch" words play (the scratch sound or the user's own); empty: none.
  std::filesystem::path sound;
  double sound_volume = 1;
  std::vector<effects::Window> extra_protected;
  // Vocal-free pieces laid over their words (see instrumental_render.h).
  std::shared_ptr<const InstrumentalLayout> instrumental;
  // Where the decoded song is kept while rendering; empty: the system's temporary folder.
  std::filesystem::path temp_dir;
  // The song's length when known (0: not), so the room its decode needs is checked first.
  double source_seconds = 0;
  // The caller replaces the output's tags with the source's own after the render (an MP3
  // whose ID3 tags were captured), so the encoder need not carry the source's metadata.
  bool tags_replaced = false;
  // Serves instead of a decode while the source is still that file, unchanged (and has the
  // tempo estimate when the render needs one); else the render decodes as usual.
  std::shared_ptr<const Predecoded> predecoded;
};

struct RenderHooks {
  EffectPlanner planner;
  // "rendering": nothing first, then the fraction of the frames delivered to the encoder.
  std::function<void(std::optional<double>)> on_rendering;
  // After the encoder succeeded, before the tags go back in.
  std::function<void()> on_finishing;
  // The printed account of the render: the two commands and the edit plan.
  std::function<void(std::string_view)> print;
  // Puts the source's tags into the finished (not yet renamed) output.
  std::function<void(const std::filesystem::path&)> restore_tags;
  // The "[effects] repeat donor ..." lines.
  LogFn log;
};

// The render's failures read as "error executing ffmpeg: ..." with an FfmpegFailure payload
// when a decoder or encoder failed; other failures (the destination folder cannot take a
// file, for example) have their own text. On any failure the destination is untouched and
// no temporary file is left.
Result<> render_edit(const Ctx& ctx, const FfmpegTool& tool, const RenderRequest& request, const RenderHooks& hooks);

// Frames rendered and handed to the encoder at a time.
inline constexpr size_t kBlockFrames = 8192;

}  // namespace tessaro::render
