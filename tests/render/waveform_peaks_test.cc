// The waveform's peaks: from the render's own decode of a synthesised song with known levels,
// and slice by slice at the edges where an off-by-one would show.
#include "render/waveform_peaks.h"

#include <gtest/gtest.h>

#include "render/decode.h"
#include "render/dsp.h"
#include "support/memory_song.h"
#include "support/test_support.h"

namespace tessaro::render {
namespace {

TEST(WaveformPeaks, FollowTheLevelsOfTheDecodedSong) {
  testing::TempDir dir;
  auto song = dir / "tone then silence.wav";
  // One second of 440 Hz at 0.5 on the left and 0.25 on the right, then a second of silence.
  testing::ffmpeg({"-f", "lavfi", "-i",
                   "aevalsrc=0.5*sin(2*PI*440*t)*lt(t\\,1)|0.25*sin(2*PI*440*t)*lt(t\\,1):s=44100:d=2", "-c:a",
                   "pcm_f32le", song.string()});
  auto decoded = decode_audio(Context::background(), {"/usr/bin/ffmpeg", nullptr}, song, false, dir.path());
  ASSERT_TRUE(decoded) << decoded.error().text();

  auto peaks = waveform_peaks(Context::background(), *decoded->samples, 10);
  ASSERT_TRUE(peaks) << peaks.error().text();
  EXPECT_DOUBLE_EQ(peaks->duration, 2.0);
  EXPECT_EQ(peaks->per_second, 10);
  ASSERT_EQ(peaks->channels[0].size(), 20u);
  ASSERT_EQ(peaks->channels[1].size(), 20u);
  for (size_t i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(peaks->channels[0][i], i < 10 ? 0.5 : 0.0, 0.005);
    EXPECT_NEAR(peaks->channels[1][i], i < 10 ? 0.25 : 0.0, 0.005);
  }

  // Out of range asks are clamped; a cancelled call ends with the context's error.
  auto one = waveform_peaks(Context::background(), *decoded->samples, 0);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->per_second, 1);
  EXPECT_EQ(one->channels[0].size(), 2u);
  auto many = waveform_peaks(Context::background(), *decoded->samples, 5000);
  ASSERT_TRUE(many);
  EXPECT_EQ(many->per_second, 1000);
  EXPECT_EQ(many->channels[0].size(), 2000u);
  auto cancelled = Context::with_cancel(Context::background());
  cancelled->cancel();
  auto none = waveform_peaks(cancelled, *decoded->samples, 10);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "context canceled");
}

TEST(WaveformPeaks, SlicesOfAFractionalLengthNeitherDriftNorLoseTheLastFrames) {
  // At 1000 a second a slice is 44.1 frames: slice i starts at frame ceil(44.1 i). Single
  // samples just inside each edge land in their own slice, negative samples count by size,
  // and a song of 40 ms plus one frame makes 41 slices.
  const int64_t frames = 40 * 441 / 10 + 1;  // 1765: one frame into slice 40
  std::vector<float> f(static_cast<size_t>(frames) * 2, 0.0f);
  auto put = [&](int64_t frame, float left, float right) {
    f[2 * frame] = left;
    f[2 * frame + 1] = right;
  };
  put(44, 0.1f, 0);       // last frame of slice 0
  put(45, -0.2f, 0);      // first of slice 1
  put(88, 0, 0.3f);       // last of slice 1 (ceil(88.2) = 89 starts slice 2)
  put(89, 0, -0.4f);      // first of slice 2
  put(frames - 1, 1.5f, 0);  // the last frame, alone in slice 40; louder than full scale
  testing_song::MemorySong song(f);
  auto p = waveform_peaks(Context::background(), song, 1000);
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_EQ(p->channels[0].size(), 41u);
  EXPECT_FLOAT_EQ(p->channels[0][0], 0.1f);
  EXPECT_FLOAT_EQ(p->channels[0][1], 0.2f);
  EXPECT_FLOAT_EQ(p->channels[1][1], 0.3f);
  EXPECT_FLOAT_EQ(p->channels[1][2], 0.4f);
  EXPECT_FLOAT_EQ(p->channels[0][2], 0.0f);
  EXPECT_FLOAT_EQ(p->channels[0][40], 1.5f);
  json j = *p;
  EXPECT_EQ(j["perSecond"], 1000);
  EXPECT_EQ(j["channels"][0][40], 1.0) << "the answer stays within 0..1";
  EXPECT_EQ(j["channels"][1][1].dump(), "0.3");

  // Frame 45 opens slice 1; 45 frames fill slice 0 alone.
  auto q = waveform_peaks(Context::background(), testing_song::MemorySong(std::vector<float>(46 * 2, 0.25f)), 1000);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->channels[0].size(), 2u);
  q = waveform_peaks(Context::background(), testing_song::MemorySong(std::vector<float>(45 * 2, 0.25f)), 1000);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->channels[0].size(), 1u);
  q = waveform_peaks(Context::background(), testing_song::MemorySong({}), 10);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->channels[0].size(), 0u);
  EXPECT_EQ(q->duration, 0.0);
}

}  // namespace
}  // namespace tessaro::render
