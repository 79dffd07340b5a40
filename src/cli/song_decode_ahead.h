#pragma once
// The song's decode while it is transcribed, as the editor does (render/decode_ahead.h), so a
// file's render starts encoding at once. The editor keeps its decode in the one kept-song slot
// (decode_cache.h); the tool works on several files at once, so each file keeps its own and
// hands it to its render.
#include <filesystem>
#include <memory>
#include <thread>

#include "base/context.h"
#include "render/render_edit.h"

namespace tessaro::cli {

class SongDecodeAhead {
 public:
  // Starts at once with that FFmpeg (the core rule has no second copy to try); ends when
  // `ctx` does.
  SongDecodeAhead(const Ctx& ctx, std::filesystem::path ffmpeg, std::filesystem::path song);
  // A decode still under way is stopped and waited for.
  ~SongDecodeAhead();
  SongDecodeAhead(const SongDecodeAhead&) = delete;
  SongDecodeAhead& operator=(const SongDecodeAhead&) = delete;

  // Waits for the decode's end. Null when it failed or was stopped: the render then decodes
  // the song itself and reports any failure as its own.
  std::shared_ptr<const render::Predecoded> take();

 private:
  Ctx ctx_;
  std::thread thread_;
  std::shared_ptr<const render::Predecoded> result_;
};

}  // namespace tessaro::cli
