// Restoring tags rewrites the whole rendered file, so its cost should be that of copying the
// file: the goal is a throughput within 2x of a plain copy on a 10 MB MP3. Two copies are
// measured beside it: the system's file copy, and a copy flushed to disk and renamed into
// place the way a restore must be (the fair reference when the disk is slow to flush).
// The files live in the system temp folder; TMPDIR=/dev/shm leaves the disk flush out and
// shows the copying alone.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "metadata/id3.h"
#include "base/file.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace tessaro;

constexpr size_t kFileBytes = 10 * 1000 * 1000;

std::string synchsafe4(uint32_t v) {
  return {static_cast<char>((v >> 21) & 0x7F), static_cast<char>((v >> 14) & 0x7F),
          static_cast<char>((v >> 7) & 0x7F), static_cast<char>(v & 0x7F)};
}

std::string tag(int major, std::string body) {
  return "ID3" + std::string{static_cast<char>(major), 0, 0} +
         synchsafe4(static_cast<uint32_t>(body.size())) + body;
}

struct Files {
  testing::TempDir dir;
  fs::path rendered = dir / "rendered.mp3";
  fs::path copy = dir / "copy.mp3";
  metadata::ID3 tags;

  Files() {
    // Real MP3 frames repeated to 10 MB behind the encoder-style tag the render leaves.
    const fs::path music = dir / "music.mp3";
    testing::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=20", "-c:a", "libmp3lame", "-b:a",
                     "320k", "-id3v2_version", "0", music.string()});
    const std::string frames = *read_file(music);
    std::string bytes = tag(4, std::string(64, '\0'));
    while (bytes.size() < kFileBytes) bytes += frames;
    bytes.resize(kFileBytes);
    if (!write_file(rendered, bytes)) std::abort();
    // A source tag with artwork-sized content and a v1 tag.
    tags.prefix = tag(3, std::string(200 * 1024, 'a'));
    tags.suffix = "TAG" + std::string(125, '\0');
  }
};

Files& files() {
  static Files f;
  return f;
}

void BM_Restore(benchmark::State& state) {
  auto& f = files();
  for (auto _ : state) {
    if (auto r = metadata::restore(f.tags, f.rendered); !r) state.SkipWithError(r.error().text().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(fs::file_size(f.rendered)));
}
BENCHMARK(BM_Restore)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainCopy(benchmark::State& state) {
  auto& f = files();
  for (auto _ : state) fs::copy_file(f.rendered, f.copy, fs::copy_options::overwrite_existing);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(fs::file_size(f.rendered)));
}
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FlushedCopy(benchmark::State& state) {
  auto& f = files();
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    auto in = File::open(f.rendered, File::Mode::Read);
    auto out = File::create_temp(f.dir.path(), ".copy-*");
    if (!in || !out) std::abort();
    for (;;) {
      auto n = in->read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      if (!out->write_all(std::string_view(buf.data(), *n))) std::abort();
    }
    if (!out->sync() || !out->close()) std::abort();
    fs::rename(out->path(), f.copy);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(fs::file_size(f.rendered)));
}
BENCHMARK(BM_FlushedCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
