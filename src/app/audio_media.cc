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

// The file is registered before the base address is checked, so the handle exists even when the
// call then fails. Base and handle are joined with nothing between them, so the base has to end in
// its own separator.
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

  std::string source;
  // No tempo estimate is asked for, as the peaks are made from the samples alone. source receives
  // where the decode came from and is used only in the log line.
  auto song = kept_decode(ctx, path, false, &source);
  if (!song) {
    write_log(format("[audio] peaks error path=%s error=%v", {path, song.error()}));
    return fail(song.error());
  }
  // A failure here goes back to the caller without a log line, because the line below reads
  // channels[0] and needs a result.
  auto peaks = render::waveform_peaks(ctx, *song->samples, per_second);
  if (peaks)
    write_log(format("[audio] peaks path=%s per_second=%d slices=%d from=%s",
                     {path, peaks->per_second, peaks->channels[0].size(), source}));
  return peaks;
}

}  // namespace tessaro::app
