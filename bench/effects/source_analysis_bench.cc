// Level and tempo analysis of a 6-minute song against the FFmpeg decode that feeds it: the
// analysis rides on the decode's byte stream and should cost a small fraction of it.
#include <benchmark/benchmark.h>

#include <cstring>

#include "effects/levels.h"
#include "proc/subprocess.h"
#include "render/decode.h"
#include "support/test_support.h"

namespace {

using namespace tessaro;
namespace fs = std::filesystem;

constexpr double kSeconds = 360;

const fs::path& song() {
  static testing::TempDir* dir = new testing::TempDir;
  static fs::path path = [] {
    fs::path p = *dir / "song.mp3";
    testing::make_music(p, kSeconds);
    return p;
  }();
  return path;
}

std::vector<std::string> decode_argv() {
  return {"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-i", song().string(), "-map", "0:a:0", "-vn",
          "-ac", "1", "-ar", "22050", "-f", "s16le", "pipe:1"};
}

const std::string& decoded() {
  static std::string bytes = proc::run(Context::background(), decode_argv()).out;
  return bytes;
}

// The decode alone (wall time: the work happens in the child).
void BM_DecodeSixMinutes(benchmark::State& state) {
  song();
  for (auto _ : state) {
    auto r = proc::run(Context::background(), decode_argv());
    benchmark::DoNotOptimize(r.out.size());
  }
}
BENCHMARK(BM_DecodeSixMinutes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The analysis alone, over the bytes of that decode, in 64 KiB reads.
void BM_LevelAndTempoSixMinutes(benchmark::State& state) {
  const std::string& bytes = decoded();
  for (auto _ : state) {
    size_t pos = 0;
    effects::PcmReader reader = [&](char* buf, size_t n) -> Result<size_t> {
      size_t k = std::min(n, bytes.size() - pos);
      std::memcpy(buf, bytes.data() + pos, k);
      pos += k;
      return k;
    };
    auto a = effects::read_source_analysis(reader, 22050, state.range(0) != 0, 0.05);
    benchmark::DoNotOptimize(a);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_LevelAndTempoSixMinutes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The render's one decode: 44.1 kHz stereo float frames to a sample file, with the level and
// tempo analysis riding on the same stream.
void BM_DecodeAndAnalyzeSixMinutes(benchmark::State& state) {
  song();
  for (auto _ : state) {
    auto d = render::decode_audio(Context::background(), {"/usr/bin/ffmpeg", nullptr}, song(), true,
                                  fs::temp_directory_path());
    if (!d) state.SkipWithError(d.error().text().c_str());
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DecodeAndAnalyzeSixMinutes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
