// Level matching of vocal-free pieces: the bass-band measurement, the peak control and the
// in-place rewrite of a piece's samples.
#include "render/instrumental_levels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <random>

#include "support/memory_song.h"
#include "support/test_support.h"

namespace tessaro::render {
namespace {

using testing_song::MemorySong;

constexpr int kRate = 44100;

// Bass and drums-like low notes with some treble on top, slightly different per channel.
std::vector<float> music(size_t frames, double amplitude = 0.3, uint32_t seed = 1) {
  std::vector<float> f(2 * frames);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> noise(-1, 1);
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double bass = std::sin(2 * std::numbers::pi * 55 * t) + 0.6 * std::sin(2 * std::numbers::pi * 82.4 * t + 1);
    for (int c = 0; c < 2; ++c)
      f[2 * i + c] = static_cast<float>(amplitude * (0.6 * bass + 0.05 * noise(rng) +
                                                     0.2 * std::sin(2 * std::numbers::pi * (660 + 110 * c) * t)));
  }
  return f;
}

std::vector<float> scaled(std::vector<float> f, double db) {
  const double g = std::pow(10.0, db / 20);
  for (float& v : f) v = static_cast<float>(v * g);
  return f;
}

TEST(InstrumentalLevels, CorrectionOnlyForClearSmallDifferences) {
  const size_t n = 2 * kRate;
  const auto song = music(n);
  struct Case {
    double piece_db;
    double want;
  } cases[] = {{-2, 2}, {-6, 0}, {-0.2, 0}, {+2, 0}};
  for (const auto& c : cases) {
    const auto piece = scaled(song, c.piece_db);
    EXPECT_NEAR(instrumental_gain_db(song.data(), piece.data(), n, kRate), c.want, 0.01) << c.piece_db;
  }
  // Unrelated signals do not correlate: nothing is recorded.
  const auto other = music(n, 0.3, 7);
  auto shifted = scaled(other, -2);
  std::rotate(shifted.begin(), shifted.begin() + 2 * 300, shifted.end());
  EXPECT_EQ(instrumental_gain_db(song.data(), shifted.data(), n, kRate), 0);
}

TEST(InstrumentalLevels, ShortestChunkThatCanBeCorrected) {
  const auto song = music(7496);
  const auto piece = scaled(song, -2);
  EXPECT_EQ(instrumental_gain_db(song.data(), piece.data(), 7495, kRate), 0);
  EXPECT_NEAR(instrumental_gain_db(song.data(), piece.data(), 7496, kRate), 2, 0.05);
}

TEST(InstrumentalLevels, PeakControlLimitsOneBlockAndKeepsTheEdges) {
  const size_t n = kRate;  // 1 s: 200 blocks of 5 ms
  std::vector<float> f(2 * n);
  for (size_t i = 0; i < n; ++i)
    f[2 * i] = f[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 100 * double(i) / kRate));
  // A loud stretch filling block 100 exactly.
  for (size_t i = 100 * 220; i < 101 * 220; ++i) f[2 * i] *= 1.7f;
  const auto before = f;
  apply_instrumental_gain(f.data(), n, kRate, 2);
  const double g = std::pow(10.0, 2.0 / 20);
  EXPECT_EQ(f[0], before[0]);
  EXPECT_EQ(f[2 * (n - 1)], before[2 * (n - 1)]);
  EXPECT_EQ(f[2 * (n - 1) + 1], before[2 * (n - 1) + 1]);
  // Far from the edges and the loud block: the full boost.
  for (size_t i : {size_t(50 * 220 + 7), size_t(150 * 220 + 3)})
    if (std::abs(before[2 * i]) > 0.01) {
      EXPECT_NEAR(f[2 * i] / before[2 * i], g, 1e-4) << i;
    }
  double peak = 0;
  for (size_t i = 100 * 220; i < 101 * 220; ++i) peak = std::max(peak, std::abs(double(f[2 * i])));
  EXPECT_LE(peak, 0.8913 + 1e-4) << "never above -1 dBFS";
  EXPECT_GT(peak, 0.85) << "still raised up to the ceiling";
  for (size_t i = 0; i < 2 * n; ++i) ASSERT_GE(std::abs(f[i]) + 1e-7, std::abs(before[i])) << "never lowered, " << i;
  // The neighbours move linearly towards the limited block.
  const double at_start = f[2 * 99 * 220 + 2] / before[2 * 99 * 220 + 2];
  EXPECT_NEAR(at_start, g, 0.01);
}

TEST(InstrumentalLevels, InterpolatedPeakFindsTheTrueCrest) {
  // Samples straddling a crest: the curve between them rises above both.
  std::vector<float> f = {0.5f, 0.5f, 0.9f, 0.9f, 0.9f, 0.9f, 0.5f, 0.5f};
  EXPECT_GT(interpolated_peak(f.data(), 4, 1), 0.9);
  EXPECT_EQ(interpolated_peak(f.data(), 4, 3), 0.5);  // the end clamps to the last frame
}

void write_raw(const std::filesystem::path& p, const std::vector<float>& f) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size() * sizeof(float)));
}

std::vector<float> read_raw(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<float> f(std::filesystem::file_size(p) / sizeof(float));
  in.read(reinterpret_cast<char*>(f.data()), std::streamsize(f.size() * sizeof(float)));
  return f;
}

TEST(InstrumentalLevels, SpanIsRewrittenInPlaceChunkByChunk) {
  testing::TempDir dir;
  // 10 s of song; the piece starts 1 s into the song and is 2 dB quieter; the span covers
  // 9 s (a full 8 s chunk and a 1 s chunk).
  const auto song = music(10 * kRate);
  std::vector<float> piece(song.begin() + 2 * kRate, song.end());
  piece = scaled(piece, -2);
  write_raw(dir / "piece.pcm", piece);
  std::vector<std::string> lines;
  const MemorySong whole(song);
  auto r = match_instrumental_span(whole, dir / "piece.pcm", kRate, 0, 9 * kRate, kRate,
                                   [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, 9 * kRate);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[effects] Instrumental level match at 1.000s: +2.00 dB before peak control");
  EXPECT_EQ(lines[1], "[effects] Instrumental level match at 9.000s: +2.00 dB before peak control");
  const auto after = read_raw(dir / "piece.pcm");
  ASSERT_EQ(after.size(), piece.size());
  for (size_t k : {size_t(0), size_t(8 * kRate - 1), size_t(8 * kRate)})
    EXPECT_EQ(after[2 * k], piece[2 * k]) << "chunk edge " << k;
  const size_t mid = 4 * kRate + 17;
  EXPECT_NEAR(after[2 * mid], song[2 * (mid + kRate)], 2e-3) << "matched to the song";

  // A song that ends inside the span (or is not decoded that far yet) stops it quietly,
  // saying how far it got, and goes on from there once the song reaches further.
  write_raw(dir / "piece.pcm", piece);
  lines.clear();
  const MemorySong head(std::vector<float>(song.begin(), song.begin() + 2 * 3 * kRate));
  r = match_instrumental_span(head, dir / "piece.pcm", kRate, 0, 9 * kRate, kRate,
                              [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(read_raw(dir / "piece.pcm"), piece);
  const MemorySong nine(std::vector<float>(song.begin(), song.begin() + 2 * 9 * kRate));
  r = match_instrumental_span(nine, dir / "piece.pcm", kRate, 0, 9 * kRate, kRate,
                              [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 8 * kRate);
  r = match_instrumental_span(whole, dir / "piece.pcm", kRate, 0, 9 * kRate, kRate,
                              [&](std::string_view l) { lines.emplace_back(l); }, *r);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 9 * kRate);
  EXPECT_EQ(lines.size(), 2u) << "each stretch matched once";
  EXPECT_EQ(read_raw(dir / "piece.pcm"), after);

  // A piece file that is too short is an error.
  write_raw(dir / "piece.pcm", std::vector<float>(2 * kRate));
  r = match_instrumental_span(whole, dir / "piece.pcm", 0, 0, 3 * kRate, kRate, nullptr);
  EXPECT_FALSE(r);
}

TEST(InstrumentalLevels, MatcherMatchesEachSpanOnceWhenFirstNeeded) {
  testing::TempDir dir;
  const auto song = music(6 * kRate);
  std::vector<float> piece = scaled(song, -2);
  write_raw(dir / "piece.pcm", piece);
  std::vector<std::string> lines;
  const PieceSpan first{0, kRate, 2 * kRate, 0, 0}, second{0, 4 * kRate, 5 * kRate, 0, 0};
  InstrumentalMatcher matcher({first, second}, {{dir / "piece.pcm", 0}},
                              [&](std::string_view l) { lines.emplace_back(l); });
  const MemorySong whole(song);
  ASSERT_TRUE(matcher.ensure(second, whole));
  ASSERT_TRUE(matcher.ensure(second, whole));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[effects] Instrumental level match at 4.000s: +2.00 dB before peak control");
  auto after = read_raw(dir / "piece.pcm");
  EXPECT_EQ(after[2 * (kRate + 100)], piece[2 * (kRate + 100)]) << "the first span waits for its turn";
  EXPECT_NEAR(after[2 * (4 * kRate + kRate / 2)], song[2 * (4 * kRate + kRate / 2)], 2e-3);
  ASSERT_TRUE(matcher.ensure(first, whole));
  EXPECT_EQ(lines.size(), 2u);
}

}  // namespace
}  // namespace tessaro::render
