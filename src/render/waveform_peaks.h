#pragma once
// The waveform's picture of a decoded song: per channel, the largest absolute sample in each
// slice of 1/per_second of a second. Read from the song's own decode in blocks, so a long
// song costs a few seconds of reading and no more memory than its peaks.
#include <array>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "render/timeline.h"

namespace tessaro::render {

struct WaveformPeaks {
  double duration = 0;  // seconds
  int per_second = 0;
  std::array<std::vector<float>, 2> channels;  // 0..1
};

// per_second is clamped to 1..1000. Slice i holds frames [ceil(i*R/n), ceil((i+1)*R/n)) for
// rate R and n slices per second, so slices never drift however long the song.
Result<WaveformPeaks> waveform_peaks(const Ctx& ctx, const SongSource& song, int per_second);

// {"duration", "perSecond", "channels": [[...], [...]]} with peaks to three decimals: finer
// steps than a pixel can show only make the answer longer.
void to_json(json& j, const WaveformPeaks& p);

}  // namespace tessaro::render
