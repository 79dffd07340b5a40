#include "cli/song_decode_ahead.h"

#include "render/decode.h"
#include "render/source_identity.h"

namespace tessaro::cli {

namespace fs = std::filesystem;

SongDecodeAhead::SongDecodeAhead(const Ctx& ctx, fs::path ffmpeg, fs::path song)
    : ctx_(Context::with_cancel(ctx)) {
  thread_ = std::thread([this, tool = render::FfmpegTool{std::move(ffmpeg), {}}, song = std::move(song)] {
    // The identity before the decode: a file changed meanwhile is not taken for this one.
    const auto read = render::source_identity(song);
    if (!read) return;
    // With the tempo estimate, so the decode serves every effect, "repeat" included.
    auto decoded = render::decode_audio(ctx_, tool, song, true, fs::temp_directory_path());
    if (!decoded || ctx_->done()) return;
    result_ =
        std::make_shared<const render::Predecoded>(render::Predecoded{*read, std::move(*decoded), true});
  });
}

SongDecodeAhead::~SongDecodeAhead() {
  ctx_->cancel();
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<const render::Predecoded> SongDecodeAhead::take() {
  if (thread_.joinable()) thread_.join();
  return std::move(result_);
}

}  // namespace tessaro::cli
