// Each action's sound against FFmpeg as the oracle: the filter chain the action was first
// defined by, run through the real FFmpeg on the same generated song, and our engine's
// replacement for the same window must match closely.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "base/text.h"
#include "render/dsp.h"
#include "render/edit_layout.h"
#include "render/timeline.h"
#include "support/memory_song.h"
#include "support/test_support.h"

namespace tessaro::render {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using Frames = testing_song::MemorySong;

constexpr double kSongSeconds = 6;

class Oracle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    // Stereo music with low, middle and high content that differs between channels.
    testing::ffmpeg({"-f", "lavfi", "-i",
                     "aevalsrc=0.3*sin(2*PI*110*t)+0.15*sin(2*PI*440*t)*sin(2*PI*1.3*t)+0.05*sin(2*PI*3000*t)|"
                     "0.25*sin(2*PI*165*t)+0.12*sin(2*PI*660*t)+0.06*sin(2*PI*5000*t)*sin(2*PI*0.7*t):s=44100:d=6",
                     "-c:a", "pcm_f32le", (*dir_ / "song.wav").string()});
    // A short sound with a click at its start, so a wrong loop point shows.
    testing::ffmpeg({"-f", "lavfi", "-i", "aevalsrc=0.4*sin(2*PI*600*t)*exp(-8*t)|0.3*sin(2*PI*900*t):s=44100:d=0.37",
                     "-c:a", "pcm_f32le", (*dir_ / "sound.wav").string()});
    song_ = new std::vector<float>(testing::decode_f32(*dir_ / "song.wav"));
    sound_ = new std::vector<float>(testing::decode_f32(*dir_ / "sound.wav"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete song_;
    delete sound_;
  }

  // FFmpeg's replacement alone: the given chains produce [e0] from the song (input 0) and
  // the looped sound (input 1), mixed as a render mixes them, over silence (input 2).
  static std::vector<float> ffmpeg_replacement(const std::string& chains, fs::path song = {}) {
    if (song.empty()) song = *dir_ / "song.wav";
    std::string graph = chains + ";[e0]amix=inputs=1:duration=longest:normalize=0[effects];"
                                 "[2:a]anull[quiet];[quiet][effects]amix=inputs=2:duration=first:normalize=0[out]";
    auto out = *dir_ / "oracle.f32";
    testing::ffmpeg({"-i", song.string(), "-stream_loop", "-1", "-i", (*dir_ / "sound.wav").string(),
                     "-f", "lavfi", "-i", format("anullsrc=r=44100:cl=stereo:d=%.3f", {kSongSeconds}),
                     "-filter_complex", graph, "-map", "[out]", "-f", "f32le", "-ar", "44100", "-ac", "2",
                     out.string()});
    auto bytes = testing::read_text(out);
    std::vector<float> f(bytes.size() / sizeof(float));
    std::memcpy(f.data(), bytes.data(), f.size() * sizeof(float));
    return f;
  }

  // Our replacement alone: the render minus the silenced song.
  static std::vector<float> engine_replacement(EditLayout layout) {
    Frames song(*song_);
    Timeline t(song);
    lay_out_edits(t, song, layout);
    std::vector<float> out(song_->size()), ducked(song_->size());
    EXPECT_TRUE(t.render(0, song_->size() / 2, out.data()));
    EXPECT_TRUE(t.read_ducked_song(0, song_->size() / 2, ducked.data()));
    for (size_t i = 0; i < out.size(); ++i) out[i] -= ducked[i];
    return out;
  }

  static SoundFrames sound() { return std::make_shared<const std::vector<float>>(*sound_); }

  static inline TempDir* dir_ = nullptr;
  static inline std::vector<float>* song_ = nullptr;
  static inline std::vector<float>* sound_ = nullptr;
};

// Energy of the difference against the oracle's energy over [from, to) seconds, in dB.
double difference_db(const std::vector<float>& ours, const std::vector<float>& oracle, double from, double to) {
  size_t a = 2 * static_cast<size_t>(from * kSampleRate), b = 2 * static_cast<size_t>(to * kSampleRate);
  double diff = 0, sig = 0;
  for (size_t i = a; i < b && i < ours.size() && i < oracle.size(); ++i) {
    diff += (ours[i] - oracle[i]) * (ours[i] - oracle[i]);
    sig += oracle[i] * oracle[i];
  }
  return 10 * std::log10(std::max(diff, 1e-30) / std::max(sig, 1e-30));
}

double energy(const std::vector<float>& f, double from, double to) {
  double e = 0;
  for (size_t i = 2 * static_cast<size_t>(from * kSampleRate); i < 2 * static_cast<size_t>(to * kSampleRate); ++i)
    e += f[i] * f[i];
  return e;
}

constexpr const char* kFades = "afade=t=in:d=0.010,afade=t=out:st=%.3f:d=0.010";

TEST_F(Oracle, EachActionMatchesItsFilterChain) {
  // Windows start on whole milliseconds, where the chain's trims and delays are exact.
  struct Case {
    std::string name;
    std::string chains;  // producing [e0]
    EditLayout layout;
    double tolerance_db;
  };
  const std::string fade06 = format(kFades, {0.59});  // 0.6 s windows
  const std::string fade10 = format(kFades, {0.99});  // 1.0 s windows
  effects::RepeatPlan bars;
  bars.beat_period = 0.5;  // a 2 s bar
  bars.duration = kSongSeconds;
  bars.source = "id3-tbpm";
  std::vector<Case> cases{
      {"beep at the fixed level",
       "sine=f=800:d=0.600[b0];[b0]volume=0.9," + fade06 + ",adelay=2100|2100[e0]",
       {{{2.2, 2.6, "beep"}}, {}, {}, nullptr, 1, {}, {}}, -40},
      {"beep, level-matched",
       "sine=f=800:d=0.600[b0];[b0]pan=stereo|c0=c0|c1=c0,volume=0.5000," + fade06 + ",adelay=2100|2100[e0]",
       {{{2.2, 2.6, "beep"}}, {0.5}, {}, nullptr, 1, {}, {}}, -40},
      {"lowpass",
       "[0:a]atrim=2.100:2.700,asetpts=PTS-STARTPTS,lowpass=f=200:p=2,lowpass=f=200:p=2,afade=t=in:d=0.010,"
       "afade=t=out:st=0.590:d=0.010,apad,atrim=duration=0.600,adelay=2100|2100[e0]",
       {{{2.2, 2.6, "lowpass"}}, {}, {}, nullptr, 1, {}, {}}, -40},
      {"reverse with its crush stage",
       "[0:a]atrim=2.000:3.000,asetpts=PTS-STARTPTS,acrusher=bits=6:mix=1,highpass=f=250,lowpass=f=4500,"
       "areverse,afade=t=in:d=0.015,afade=t=out:st=0.985:d=0.015,apad,atrim=duration=1.000,adelay=2000|2000[e0]",
       {{{2.25, 2.75, "reverse"}}, {}, {}, nullptr, 1, {}, {}}, -40},
      {"scratch sound looped, level-matched",
       "[1:a]atrim=0:1.000,asetpts=PTS-STARTPTS,volume=0.8000," + fade10 + ",adelay=3000|3000[e0]",
       {{{3.1, 3.9, "scratch"}}, {0.8}, {}, sound(), 1, {}, {}}, -40},
      {"custom sound at its volume",
       "[1:a]volume=0.350[customSound];[customSound]atrim=0:1.000,asetpts=PTS-STARTPTS," + fade10 +
           ",adelay=3000|3000[e0]",
       {{{3.1, 3.9, "scratch"}}, {}, {}, sound(), 0.35, {}, {}}, -40},
      {"repeat, one bar back",
       "[0:a]atrim=1.000:1.600,asetpts=PTS-STARTPTS,apad,atrim=duration=0.600," + fade06 + ",adelay=3000|3000[e0]",
       {{{3.1, 3.5, "repeat"}}, {}, bars, nullptr, 1, {}, {}}, -40},
  };
  for (const auto& c : cases) {
    auto oracle = ffmpeg_replacement(c.chains);
    auto ours = engine_replacement(c.layout);
    ASSERT_GE(oracle.size(), song_->size() - 2) << c.name;
    double in_window = difference_db(ours, oracle, 2.0, 4.1);
    EXPECT_LT(in_window, c.tolerance_db) << c.name;
    EXPECT_GT(energy(oracle, 2.0, 4.1), 1.0) << c.name << ": the oracle is silent";
    // Nothing outside the window.
    EXPECT_EQ(energy(ours, 0, 1.99) + energy(ours, 4.01, 5.9), 0) << c.name;
    std::printf("%-40s %.1f dB\n", c.name.c_str(), in_window);
  }
}

TEST_F(Oracle, RepeatFromTheNearestCleanGapLoopsTheGap) {
  // No tempo: the repeat word at 2.0-2.6 (window 1.9-2.7) takes the 0.1 s clean gap between
  // a muted word's window (0.9-1.8) and its own, looped over its 0.8 s window. Donors are cut
  // from the muted song; the chain gets ours (the mute has its own accuracy test), since
  // FFmpeg's per-frame mute would blur the gap's edges.
  EditLayout layout{{{1.0, 1.7, "mute"}, {2.0, 2.6, "repeat"}}, {}, {}, nullptr, 1, {}, {}};
  Frames song(*song_);
  Timeline t(song);
  lay_out_edits(t, song, layout);
  std::vector<float> muted(song_->size());
  ASSERT_TRUE(t.read_ducked_song(0, song_->size() / 2, muted.data()));
  auto muted_wav = *dir_ / "muted.f32";
  testing::write_text(muted_wav, std::string(reinterpret_cast<const char*>(muted.data()), muted.size() * 4));
  testing::ffmpeg({"-f", "f32le", "-ar", "44100", "-ac", "2", "-i", muted_wav.string(), "-c:a", "pcm_f32le",
                   (*dir_ / "muted.wav").string()});
  const std::string chain =
      "[0:a]atrim=1.800:1.900,asetpts=PTS-STARTPTS,aloop=loop=-1:size=2147483647,atrim=duration=0.800," +
      format(kFades, {0.79}) + ",adelay=1900|1900[e0]";
  auto oracle = ffmpeg_replacement(chain, *dir_ / "muted.wav");
  auto ours = engine_replacement(layout);
  double d = difference_db(ours, oracle, 1.85, 2.75);
  EXPECT_LT(d, -40);
  EXPECT_GT(energy(oracle, 1.9, 2.7), 1.0);
  std::printf("repeat from a looped gap %.1f dB\n", d);
}

TEST_F(Oracle, CrushStageMatchesTheCrusherWhenWet) {
  // The reverse chain's crusher runs fully dry (mix=1 weighs the dry signal), so the chain
  // above cannot show the crush itself: compare it wet on its own.
  auto out = *dir_ / "crushed.f32";
  testing::ffmpeg({"-i", (*dir_ / "song.wav").string(), "-af", "acrusher=bits=6:mix=0", "-f", "f32le", out.string()});
  auto bytes = testing::read_text(out);
  std::vector<float> oracle(bytes.size() / sizeof(float));
  std::memcpy(oracle.data(), bytes.data(), oracle.size() * sizeof(float));
  std::vector<float> ours(*song_);
  for (float& v : ours) v = static_cast<float>(crush_sample(v, 6, 0));
  double d = difference_db(ours, oracle, 0, 5.9);
  EXPECT_LT(d, -80);
  EXPECT_GT(difference_db(*song_, oracle, 0, 5.9), -50) << "the crush changes the signal";
  std::printf("crush (wet) %.1f dB\n", d);
}

TEST_F(Oracle, WhiteNoiseIsFlatAtItsLevelAndTheSameEveryTime) {
  EditLayout layout{{{2.1, 3.9, "white_noise"}}, {}, {}, nullptr, 1, {}, {}};
  auto a = engine_replacement(layout), b = engine_replacement(layout);
  EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float))) << "identical bytes on two renders";
  // The chain's noise (a random seed each run) sets the level and the spectrum to meet.
  auto oracle = ffmpeg_replacement("anoisesrc=d=2.000:c=white:r=44100:a=0.3[n0];[n0]" + format(kFades, {1.99}) +
                                   ",adelay=2000|2000[e0]");
  auto level = [](const std::vector<float>& f) { return 10 * std::log10(energy(f, 2.05, 3.95)); };
  EXPECT_NEAR(level(a), level(oracle), 0.3);
  // Flat: the share of the energy below 1 kHz, above 5 kHz and above 12 kHz matches the
  // oracle's (both white) within 0.5 dB.
  auto share_db = [](std::vector<float> f, Biquad filter) {
    double all = energy(f, 2.05, 3.95);
    filter.process(f.data(), f.size() / 2);
    return 10 * std::log10(energy(f, 2.05, 3.95) / all);
  };
  for (auto make : {+[] { return Biquad::lowpass(1000); }, +[] { return Biquad::highpass(5000); },
                    +[] { return Biquad::highpass(12000); }})
    EXPECT_NEAR(share_db(a, make()), share_db(oracle, make()), 0.5);
}

}  // namespace
}  // namespace tessaro::render
