#include "render/waveform_peaks.h"

#include <algorithm>
#include <cmath>

#include "render/dsp.h"

namespace tessaro::render {

namespace {
constexpr size_t kBlockFrames = 65536;  // 512 KiB of samples per read
}

Result<WaveformPeaks> waveform_peaks(const Ctx& ctx, const SongSource& song, int per_second) {
  const int64_t n = std::clamp(per_second, 1, 1000);
  const int64_t frames = song.frames();
  WaveformPeaks out;
  out.per_second = static_cast<int>(n);
  out.duration = static_cast<double>(frames) / kSampleRate;
  // The slice of the last frame is the last slice.
  const int64_t slices = frames == 0 ? 0 : (frames - 1) * n / kSampleRate + 1;
  for (auto& c : out.channels) c.assign(static_cast<size_t>(slices), 0.0f);

  // The first frame of slice i: ceil(i * R / n).
  auto slice_start = [n](int64_t i) { return (i * kSampleRate + n - 1) / n; };
  std::vector<float> block(kBlockFrames * kChannels);
  int64_t slice = 0, next = slice_start(1);
  for (int64_t from = 0; from < frames; from += kBlockFrames) {
    if (ctx->done()) return fail(*ctx->err());
    const size_t count = static_cast<size_t>(std::min<int64_t>(kBlockFrames, frames - from));
    if (auto r = song.read(from, count, block.data()); !r) return fail(r.error());
    for (size_t k = 0; k < count; ++k) {
      const int64_t f = from + static_cast<int64_t>(k);
      while (f >= next) next = slice_start(++slice + 1);
      float& l = out.channels[0][static_cast<size_t>(slice)];
      float& r = out.channels[1][static_cast<size_t>(slice)];
      l = std::max(l, std::abs(block[2 * k]));
      r = std::max(r, std::abs(block[2 * k + 1]));
    }
  }
  return out;
}

void to_json(json& j, const WaveformPeaks& p) {
  json channels = json::array();
  for (const auto& c : p.channels) {
    json values = json::array();
    values.get_ref<json::array_t&>().reserve(c.size());
    // Rounded as a double, so the answer reads 0.5 rather than the float's 0.5000000xxx.
    for (float v : c) values.push_back(std::round(std::min(v, 1.0f) * 1000.0) / 1000.0);
    channels.push_back(std::move(values));
  }
  j = json{{"duration", p.duration}, {"perSecond", p.per_second}, {"channels", std::move(channels)}};
}

}  // namespace tessaro::render
