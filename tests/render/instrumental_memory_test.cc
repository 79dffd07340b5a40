// The memory an instrumental render takes for a piece near the service's 96 MiB cap: a
// 90 MB 16-bit mono WAV (about 17 minutes) becomes four times as many bytes of stereo floats,
// which must go through in blocks, never whole in memory. The process's peak resident size
// is reset before the render and read after it (Linux: clear_refs 5, VmHWM).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>

#include "render/decode_cache.h"
#include "render/instrumental_render.h"
#include "support/test_support.h"

namespace tessaro::render {
namespace {

namespace fs = std::filesystem;

// A line of /proc/self/status in kB ("VmHWM", "VmRSS"); -1 when missing.
long status_kb(const std::string& key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  return -1;
}

bool reset_peak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  f.flush();
  return static_cast<bool>(f);
}

void put(std::ofstream& f, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) f.put(static_cast<char>(v >> (8 * i)));
}

// A 16-bit mono WAV at 44.1 kHz with `bytes` bytes of a quiet tone, written in blocks.
void write_piece(const fs::path& path, uint32_t bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write("RIFF", 4);
  put(f, 36 + bytes, 4);
  f.write("WAVEfmt ", 8);
  for (auto [v, n] : {std::pair{16u, 4}, {1u, 2}, {1u, 2}, {44100u, 4}, {88200u, 4}, {2u, 2}, {16u, 2}}) put(f, v, n);
  f.write("data", 4);
  put(f, bytes, 4);
  std::vector<int16_t> block(44100);
  uint64_t n = 0;
  for (uint32_t left = bytes / 2; left > 0;) {
    const uint32_t k = std::min<uint32_t>(static_cast<uint32_t>(block.size()), left);
    for (uint32_t i = 0; i < k; ++i, ++n)
      block[i] = static_cast<int16_t>(3000 * std::sin(2 * std::numbers::pi * 220 * static_cast<double>(n) / 44100));
    f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(k) * 2);
    left -= k;
  }
}

TEST(InstrumentalMemory, APieceNearTheCapIsReadInBlocks) {
  testing::TempDir dir;
  testing::make_music(dir / "song.wav", 10);
  constexpr uint32_t kPieceBytes = 90'000'000;
  write_piece(dir / "piece.wav", kPieceBytes);
  const double piece_seconds = kPieceBytes / 88200.0;
  forget_decodes();

  RenderRequest req;
  req.source = dir / "song.wav";
  req.destination = dir / "out.mp3";
  req.format = "mp3";
  req.words = {{5.0, 5.4, "instrumental"}};
  req.temp_dir = dir.path();
  RenderHooks hooks;
  hooks.planner = EffectPlanner::core();
  hooks.planner.log = nullptr;
  ASSERT_TRUE(reset_peak());
  const long before = status_kb("VmRSS");
  auto r = render_audio_with_pieces_using(Context::background(), {"/usr/bin/ffmpeg", nullptr}, req,
                                          {{(dir / "piece.wav").string(), 0, piece_seconds, 0, piece_seconds}}, hooks,
                                          {[](std::string_view) {}, [](std::string_view) {}});
  const long peak = status_kb("VmHWM");
  forget_decodes();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->used_pieces, std::vector<size_t>{0});
  EXPECT_EQ(r->fallback_words, 0);
  std::printf("peak resident size %.1f MB over %.1f MB before the render\n", (peak - before) / 1024.0, before / 1024.0);
  // Whole in memory it would take the piece's 90 MB and its 360 MB of floats.
  EXPECT_LT(peak - before, 48 * 1024);
}

}  // namespace
}  // namespace tessaro::render
