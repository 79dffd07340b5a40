#include "render/decode_ahead.h"

#include "render/decode.h"
#include "render/decode_cache.h"

namespace tessaro::render {

namespace fs = std::filesystem;

DecodeAhead::~DecodeAhead() { stop(); }

void DecodeAhead::start(FfmpegTool tool, fs::path song) {
  std::lock_guard lock(mu_);
  if (ctx_) ctx_->cancel();
  if (thread_.joinable()) thread_.join();
  ctx_ = Context::with_cancel(Context::background());
  thread_ = std::thread([ctx = ctx_, tool = std::move(tool), song = std::move(song)] {
    const auto read = source_identity(song);
    if (!read) return;
    // With the tempo estimate: then the kept decode serves every export, repeat words or not.
    auto decoded = decode_audio(ctx, tool, song, true, fs::temp_directory_path());
    if (decoded && !ctx->done()) remember_decode(song, *read, *decoded, true);
  });
}

void DecodeAhead::stop() {
  std::lock_guard lock(mu_);
  if (ctx_) ctx_->cancel();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tessaro::render
