#include "effects/tempo.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/text.h"
#include "proc/subprocess.h"

namespace tessaro::effects {
namespace {

// 16-bit mono at 22050 Hz from an FFmpeg expression, as the level decode delivers it.
std::string synth(const std::string& expression, double seconds) {
  auto r = proc::run(Context::background(),
                     {"/usr/bin/ffmpeg", "-hide_banner", "-v", "error", "-f", "lavfi", "-i",
                      format("aevalsrc=%s:s=22050:d=%.3f", {expression, seconds}), "-ac", "1", "-f", "s16le", "-"});
  EXPECT_TRUE(r.ok()) << r.err_text;
  return r.out;
}

// A short high click on every beat.
std::string clicks(double bpm, double seconds) {
  return synth(format("0.8*sin(2*PI*1500*t)*exp(-60*mod(t\\,%.9f))", {60 / bpm}), seconds);
}

// Kick on every beat, snare on the off beats of the bar (2 and 4), hats on eighths.
std::string drums(double bpm, double seconds) {
  double p = 60 / bpm;
  return synth(format("0.7*sin(2*PI*55*t)*exp(-20*mod(t\\,%.9f))"
                      "+0.4*(random(0)-0.5)*exp(-35*mod(t-%.9f\\,%.9f))*gte(t\\,%.9f)"
                      "+0.15*(random(1)-0.5)*exp(-90*mod(t\\,%.9f))",
                      {p, p, 2 * p, p, p / 2}),
               seconds);
}

std::optional<TempoEstimate> estimate_of(const std::string& bytes) {
  TempoAnalyzer a(22050);
  EXPECT_EQ(a.write(bytes), bytes.size());
  return a.estimate();
}

// Played tempo and what the estimator reports. At 174 BPM the beat is 34.5 hops, so onsets
// fall alternately 34 and 35 hops apart and each of those lags catches only half the pairs;
// the two-beat lag (69 hops) catches them all and beats them by more than 5 %, so the
// estimate is exactly half tempo. Four of those "beats" are two bars: donors stay aligned.
struct TempoCase {
  double played, reported;
} const kTempos[] = {{90, 90}, {120, 120}, {128, 128}, {140, 140}, {174, 87}};

TEST(TempoAnalyzer, ClickTracksWithinOnePercent) {
  for (auto [played, reported] : kTempos) {
    auto e = estimate_of(clicks(played, 30));
    ASSERT_TRUE(e) << played;
    EXPECT_NEAR(e->bpm, reported, reported * 0.01) << played;
    EXPECT_NEAR(e->beat_period, 60 / reported, 60 / reported * 0.01);
    EXPECT_GT(e->confidence, 0.12);
    EXPECT_LE(e->confidence, 1.0);
  }
}

TEST(TempoAnalyzer, DrumTracksWithinOnePercent) {
  for (auto [played, reported] : kTempos) {
    auto e = estimate_of(drums(played, 30));
    ASSERT_TRUE(e) << played;
    EXPECT_NEAR(e->bpm, reported, reported * 0.01) << played;
  }
}

TEST(TempoAnalyzer, NoEstimateForShortSilentOrSteadySignals) {
  EXPECT_FALSE(estimate_of(clicks(120, 7.9))) << "under 8 s";
  EXPECT_FALSE(estimate_of(std::string(22050 * 2 * 20, '\0'))) << "silence";
  EXPECT_FALSE(estimate_of(synth("0.5*sin(2*PI*440*t)", 20))) << "steady tone";
  EXPECT_FALSE(TempoAnalyzer(0).estimate());
}

TEST(TempoAnalyzer, OddSizedWritesGiveTheSameOnsets) {
  std::string bytes = drums(128, 12);
  TempoAnalyzer whole(22050);
  whole.write(bytes);
  ASSERT_GT(whole.onsets().size(), 1000u);
  for (size_t piece : {1, 3, 221, 4097}) {
    TempoAnalyzer parts(22050);
    for (size_t at = 0; at < bytes.size(); at += piece) parts.write(std::string_view(bytes).substr(at, piece));
    parts.write("");
    EXPECT_EQ(parts.onsets(), whole.onsets()) << piece;
  }
}

TEST(TempoAnalyzer, OnsetIsTheRiseBeyondOneDecibel) {
  // Three hops: silence (-80 dB floor), full scale (0 dB), full scale again.
  std::string bytes;
  for (int i = 0; i < 220; ++i) bytes += std::string("\0\0", 2);
  for (int i = 0; i < 440; ++i) bytes += std::string("\xff\x7f", 2);
  TempoAnalyzer a(22050);
  a.write(bytes);
  ASSERT_EQ(a.onsets().size(), 2u);
  EXPECT_NEAR(a.onsets()[0], 80 + 10 * std::log10(std::pow(32767.0 / 32768, 2)) - 1, 1e-4);
  EXPECT_EQ(a.onsets()[1], 0.0f);
  EXPECT_NEAR(a.hop_seconds(), 220.0 / 22050, 1e-15);
}

}  // namespace
}  // namespace tessaro::effects
