#include "effects/levels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace tessaro::effects {
namespace {

std::string pcm(const std::vector<int16_t>& samples) {
  std::string s(samples.size() * 2, '\0');
  std::memcpy(s.data(), samples.data(), s.size());  // little-endian host
  return s;
}

// Hands out the bytes in pieces of the given sizes (cycled), like a pipe would.
PcmReader reader_of(const std::string& bytes, std::vector<size_t> pieces = {}) {
  auto pos = std::make_shared<size_t>(0);
  auto turn = std::make_shared<size_t>(0);
  return [bytes, pieces, pos, turn](char* buf, size_t n) -> Result<size_t> {
    size_t want = n;
    if (!pieces.empty()) want = std::min(n, pieces[(*turn)++ % pieces.size()]);
    size_t k = std::min(want, bytes.size() - *pos);
    std::memcpy(buf, bytes.data() + *pos, k);
    *pos += k;
    return k;
  };
}

TEST(Decibels, FloorsAndValues) {
  EXPECT_DOUBLE_EQ(power_db(1), 0);
  EXPECT_DOUBLE_EQ(power_db(0.01), -20);
  EXPECT_DOUBLE_EQ(power_db(0), -120);
  EXPECT_DOUBLE_EQ(power_db(-1), -120);
  EXPECT_DOUBLE_EQ(power_db(1e-20), -120);
  EXPECT_DOUBLE_EQ(amplitude_db(0.1), -20);
  EXPECT_DOUBLE_EQ(amplitude_db(0), -120);
}

TEST(ReadSourceAnalysis, BlocksPeakDurationAndPartialTail) {
  // 2.5 blocks of 1103 samples: full blocks at 0.5 and 0.25, a half block at -1.0, and a
  // dangling odd byte that is counted but never becomes a sample.
  std::vector<int16_t> s;
  for (int i = 0; i < 1103; ++i) s.push_back(16384);
  for (int i = 0; i < 1103; ++i) s.push_back(i % 2 ? 8192 : -8192);
  for (int i = 0; i < 551; ++i) s.push_back(-32768);
  std::string bytes = pcm(s) + "\x7f";
  for (auto pieces : std::vector<std::vector<size_t>>{{}, {1}, {3, 5, 7}, {65535}}) {
    auto a = read_source_analysis(reader_of(bytes, pieces), 22050, false, 0.05);
    ASSERT_TRUE(a) << a.error().text();
    const auto& p = a->profile;
    EXPECT_DOUBLE_EQ(p.block_seconds, 1103.0 / 22050);
    ASSERT_EQ(p.levels.size(), 3u);
    EXPECT_DOUBLE_EQ(p.levels[0], 0.25);
    EXPECT_DOUBLE_EQ(p.levels[1], 0.0625);
    EXPECT_DOUBLE_EQ(p.levels[2], 1.0);
    EXPECT_DOUBLE_EQ(p.peak, 1.0);
    EXPECT_DOUBLE_EQ(a->duration, double(bytes.size()) / 2 / 22050);
    EXPECT_FALSE(a->tempo);
    auto lv = p.source();
    EXPECT_NEAR(lv.rms_db, power_db((0.25 + 0.0625 + 1.0) / 3), 1e-12);
    EXPECT_DOUBLE_EQ(lv.peak_db, 0);
  }
}

TEST(ReadSourceAnalysis, ShortStreamsSettingsAndReadErrors) {
  auto tiny = read_level_profile(reader_of(pcm({1000, -1000, 1000})), 22050, 0.05);
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->levels.size(), 1u) << "shorter than one block still gives one block";

  EXPECT_EQ(read_level_profile(reader_of(""), 22050, 0.05).error().text(), "no audio decoded for level analysis");
  EXPECT_EQ(read_level_profile(reader_of("\x01"), 22050, 0.05).error().text(),
            "no audio decoded for level analysis");
  EXPECT_EQ(read_level_profile(reader_of("ab"), 0, 0.05).error().text(), "invalid level analysis settings");
  EXPECT_EQ(read_level_profile(reader_of("ab"), 22050, 0).error().text(), "invalid level analysis settings");

  PcmReader broken = [](char*, size_t) -> Result<size_t> { return fail("read |0: broken pipe"); };
  EXPECT_EQ(read_level_profile(broken, 22050, 0.05).error().text(), "read |0: broken pipe");

  // A tiny block setting still means at least one sample per block.
  auto one = read_level_profile(reader_of(pcm({1, 2, 3})), 22050, 1e-9);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->levels.size(), 3u);
}

TEST(ReadSourceAnalysis, TempoIsAskedOnlyWhenRequested) {
  std::vector<int16_t> s(22050 * 10, 0);  // 10 s of silence: the analyzer runs but finds nothing
  auto a = read_source_analysis(reader_of(pcm(s)), 22050, true, 0.05);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->tempo);
  EXPECT_NEAR(a->duration, 10.0, 1e-12);
}

// A profile of 0.05 s blocks with the given mean squares.
LevelProfile profile_of(std::vector<double> levels) {
  LevelProfile p;
  p.block_seconds = 0.05;
  p.levels = std::move(levels);
  return p;
}

TEST(ContextLevel, UsesCleanNeighbourhoodThenWholeSongThenNothing) {
  // 20 s: the first 10 s at -20 dB, the rest at -40 dB.
  std::vector<double> levels(400, 1e-4);
  std::fill(levels.begin(), levels.begin() + 200, 1e-2);
  auto p = profile_of(levels);

  // A word at 5 s: its neighbourhood is all -20 dB music.
  auto near = p.context_level({{4.9, 5.5}}, 4.9, 5.5);
  ASSERT_TRUE(near);
  EXPECT_NEAR(*near, -20, 1e-9);

  // Both 2-second neighbourhoods edited: the whole song's clean blocks decide.
  std::vector<Window> covered{{2.775, 7.625}};
  auto whole = p.context_level(covered, 4.9, 5.5);
  ASSERT_TRUE(whole);
  // Clean blocks: 0..54 and 153..199 at 1e-2, 200..399 at 1e-4.
  EXPECT_NEAR(*whole, power_db((102 * 1e-2 + 200 * 1e-4) / 302), 1e-9);

  // Everything edited: no level at all.
  EXPECT_FALSE(p.context_level({{0, 25}}, 4.9, 5.5));
  // Under 0.25 s of clean music counts as none: 4 clean blocks (0.2 s) left.
  EXPECT_FALSE(profile_of(std::vector<double>(10, 1e-2)).context_level({{0.21, 0.49}}, 0.21, 0.49));
  EXPECT_TRUE(profile_of(std::vector<double>(11, 1e-2)).context_level({{0.21, 0.49}}, 0.21, 0.49));
}

TEST(ContextLevel, BlocksTouchingAProtectedWindowAreSkipped) {
  // Blocks 0..9 loud, 10..19 quiet; a window edge inside block 9 removes it.
  std::vector<double> levels(20, 1e-6);
  std::fill(levels.begin(), levels.begin() + 10, 1.0);
  auto p = profile_of(levels);
  auto l = p.context_level({{0.46, 0.6}, {1.0, 1.2}}, 0.46, 0.6);
  ASSERT_TRUE(l);
  // Before: blocks 0..8 (block 9 holds 0.46). After: blocks 12..19 (10 and 11 touch the
  // window).
  EXPECT_NEAR(*l, power_db((9 * 1.0 + 8 * 1e-6) / 17), 1e-9);
}

TEST(EffectGain, WorkedExamples) {
  auto beep = beep_reference();
  auto noise = white_noise_reference();
  EXPECT_NEAR(beep.rms_db, -21.07, 0.005);
  EXPECT_NEAR(beep.peak_db, -18.06, 0.005);
  EXPECT_NEAR(noise.rms_db, -15.23, 0.005);
  EXPECT_NEAR(noise.peak_db, -10.46, 0.005);

  // Beep in -20 dB music: target -26, gain -4.93 dB.
  auto g = effect_gain("beep", -20, beep.rms_db, beep.peak_db);
  ASSERT_TRUE(g);
  EXPECT_NEAR(*g, 0.567, 0.0005);
  // Quiet music: the target never goes under -35 dB.
  EXPECT_NEAR(20 * std::log10(*effect_gain("beep", -60, beep.rms_db, beep.peak_db)), -35 - beep.rms_db, 1e-9);
  // Loud music and noise: +4.23 dB, peak still under -1 dBFS, so no limiting.
  EXPECT_NEAR(20 * std::log10(*effect_gain("white_noise", -3, noise.rms_db, noise.peak_db)), -11 - noise.rms_db, 1e-9);
  // A custom sound at -30 dB RMS / -3 dB peak in -10 dB music: limited to +2 dB.
  EXPECT_NEAR(20 * std::log10(*effect_gain("scratch", -10, -30, -3)), 2, 1e-9);
  // An unknown peak does not limit.
  EXPECT_NEAR(20 * std::log10(*effect_gain("scratch", -10, -30, NAN)), 17, 1e-9);

  EXPECT_FALSE(effect_gain("mute", -20, -20, -10));
  EXPECT_FALSE(effect_gain("repeat", -20, -20, -10));
  EXPECT_FALSE(effect_gain("beep", NAN, beep.rms_db, beep.peak_db));
  EXPECT_FALSE(effect_gain("scratch", -20, -120, -100));
  EXPECT_FALSE(effect_gain("scratch", -20, INFINITY, -100));
}

TEST(PlanEffectGains, OnlyMatchedActionsWithWindowsAndMeasuredScratch) {
  auto p = profile_of(std::vector<double>(400, 1e-2));  // 20 s at -20 dB
  std::vector<ReducedWord> words{{5, 5.4, "beep"},    {8, 8.3, "scratch"}, {10, 10.2, "mute"},
                                 {12, 12, "beep"},    {14, 14.5, "white_noise"}, {16, 16.2, "repeat"}};
  auto without = plan_effect_gains(words, p, std::nullopt);
  ASSERT_EQ(without.size(), words.size());
  EXPECT_NEAR(without[0], 0.567, 0.0005);
  EXPECT_EQ(without[1], 0) << "scratch without its own levels keeps its level";
  EXPECT_EQ(without[2], 0);
  EXPECT_EQ(without[3], 0) << "no window, no gain";
  EXPECT_NEAR(20 * std::log10(without[4]), -28 - white_noise_reference().rms_db, 1e-9);
  EXPECT_EQ(without[5], 0);

  auto with = plan_effect_gains(words, p, SourceLevels{-30, -20});
  EXPECT_NEAR(20 * std::log10(with[1]), -23 + 30, 1e-9);

  // A song covered by edits has no context: fixed levels everywhere.
  auto none = plan_effect_gains({{0.05, 19.95, "beep"}}, p, std::nullopt);
  EXPECT_EQ(none, std::vector<double>{0});
}

TEST(LevelMatchedActions, NeedsAMatchedActionWithAWindow) {
  EXPECT_FALSE(level_matched_actions({}));
  EXPECT_FALSE(level_matched_actions({{1, 2, "mute"}, {1, 2, "lowpass"}, {1, 2, "reverse"}, {1, 2, "repeat"}}));
  EXPECT_FALSE(level_matched_actions({{2, 2, "beep"}, {NAN, 2, "scratch"}}));
  for (const char* a : {"beep", "scratch", "white_noise"}) EXPECT_TRUE(level_matched_actions({{1, 2, a}})) << a;
}

}  // namespace
}  // namespace tessaro::effects
