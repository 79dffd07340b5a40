// The song as the page hears and sees it: an address to play it from and the waveform's peaks.
#include <chrono>
#include <filesystem>

#include "app/app.h"
#include "app/editor_log.h"
#include "base/file.h"
#include "base/text.h"
#include "render/decode.h"
#include "render/decode_cache.h"

namespace tessaro::app {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Result<std::string> App::GetAudioURL(std::string path) {
  auto handle = media_->add(path);
  if (!handle) {
    write_log(format("[audio] url error path=%s error=%v", {path, handle.error()}));
    return fail(handle.error());
  }
  std::string base = media_->base();
  if (base.empty()) return fail("audio files are not served here");
  write_log(format("[audio] url path=%s handle=%s", {path, *handle}));
  return base + *handle;
}

Result<render::WaveformPeaks> App::GetWaveformPeaks(const Ctx& ctx, std::string path, int per_second) {
  auto info = stat_path(path);
  if (!info) return fail(errorf("error accessing file: %v", {info.error()}));
  if (!info->regular) return fail(format("error accessing file: %s is not a regular file", {path}));

  std::unique_lock lock(peaks_mu_, std::defer_lock);
  while (!lock.try_lock_for(50ms))
    if (ctx->done()) return fail(*ctx->err());

  auto song = render::cached_decode(path, false);
  if (!song) {
    // The song is being decoded while it is transcribed: that decode is the one to wait for.
    decode_ahead_.wait_for(ctx, path);
    if (ctx->done()) return fail(*ctx->err());
    song = render::cached_decode(path, false);
  }
  const char* source = "kept decode";
  if (!song) {
    auto ffmpeg = tools.resolve("ffmpeg");
    if (!ffmpeg) return fail(ffmpeg.error());
    const auto read = render::source_identity(path);
    // With the tempo estimate, as the decode ahead does: kept, it then serves every export.
    auto decoded = render::decode_audio(ctx, editor_ffmpeg(*ffmpeg), path, true, fs::temp_directory_path());
    if (!decoded) {
      write_log(format("[audio] peaks error path=%s error=%v", {path, decoded.error()}));
      return fail(decoded.error());
    }
    if (read) render::remember_decode(path, *read, *decoded, true);
    song = std::move(*decoded);
    source = "new decode";
  }
  auto peaks = render::waveform_peaks(ctx, *song->samples, per_second);
  if (peaks)
    write_log(format("[audio] peaks path=%s per_second=%d slices=%d from=%s",
                     {path, peaks->per_second, peaks->channels[0].size(), source}));
  return peaks;
}

}  // namespace tessaro::app
