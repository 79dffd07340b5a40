// Renders with vocal-free pieces through the real FFmpeg: the voice goes, the music stays,
// unserved words fall back to a mute, and nothing temporary is left.
#include "render/instrumental_render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "base/text.h"
#include "render/instrumental_streams.h"
#include "support/test_support.h"

namespace tessaro::render {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Shared by the tests for whole renders and, through its path member, for direct piece decodes.
const FfmpegTool kFfmpeg{"/usr/bin/ffmpeg", nullptr};
// Used both to synthesise the voice and to measure it afterwards, so the two cannot drift apart.
constexpr double kVoiceHz = 2000;

// Level in dB of one frequency in the left channel over [from, to) seconds.
double tone_db(const std::vector<float>& f, double hz, double from, double to) {
  // Correlates the left channel with a cosine and a sine at hz, a single DFT bin. A steady tone of
  // amplitude A comes out as about A/2, which does not matter because callers only compare two
  // results. The range must hold at least one frame and end inside f, since nothing here checks
  // it.
  const size_t a = size_t(from * 44100), b = size_t(to * 44100);
  const double w = 2 * std::numbers::pi * hz / 44100;
  double re = 0, im = 0;
  for (size_t i = a; i < b; ++i) {
    re += f[2 * i] * std::cos(w * double(i));
    im += f[2 * i] * std::sin(w * double(i));
  }
  // The floor turns pure silence into -240 dB instead of minus infinity, so differences stay
  // finite.
  return 20 * std::log10(std::max(std::hypot(re, im) / double(b - a), 1e-12));
}

double rms_db(const std::vector<float>& f, double from, double to) {
  double e = 0;
  // These are indices of interleaved samples, not frames, hence the factor 2: both channels enter
  // the sum and b - a counts both.
  const size_t a = 2 * size_t(from * 44100), b = 2 * size_t(to * 44100);
  for (size_t i = a; i < b; ++i) e += double(f[i]) * f[i];
  // The energy is already squared, so the factor is 10, and the floor of 1e-20 reads as -200 dB.
  return 10 * std::log10(std::max(e / double(b - a), 1e-20));
}

// The input files are costly to make and are shared by all tests, which must leave them unchanged.
// Each test gets its own out_ and temp_; they are separate so that temp_ can be checked for
// leftovers while the result sits in out_.
class InstrumentalRender : public ::testing::Test {
 protected:
  // Runs once, before the first test. The order matters: the song and the piece are cut from
  // music.wav, and the other variants are derived from piece.wav or mono.wav.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    testing::make_music(*dir_ / "music.wav", 4);
    // The "voice": a steady tone from 1.0 to 1.4 s over the music.
    testing::ffmpeg({"-i", (*dir_ / "music.wav").string(), "-f", "lavfi", "-i",
                     format("sine=f=%.0f:d=0.4:r=44100", {kVoiceHz}), "-filter_complex",
                     "[1:a]volume=0.3,adelay=1000|1000,aformat=channel_layouts=stereo[v];[0:a][v]amix=inputs=2:normalize=0:duration=first",
                     (*dir_ / "song.wav").string()});
    // The piece's first frame is the song's frame 22050 (0.5 s), and it runs to 3.0 s. The tests
    // repeat these times when they describe the piece, so a change here has to be made there too.
    testing::ffmpeg({"-i", (*dir_ / "music.wav").string(), "-ss", "0.5", "-t", "2.5", (*dir_ / "piece.wav").string()});
    testing::ffmpeg({"-i", (*dir_ / "piece.wav").string(), "-ac", "1", (*dir_ / "mono.wav").string()});
    // Stored as floats so that the 2 dB cut is not rounded to 16-bit steps and the piece differs
    // from the song's music in level alone.
    testing::ffmpeg({"-i", (*dir_ / "piece.wav").string(), "-af", "volume=-2dB", "-c:a", "pcm_f32le",
                     (*dir_ / "quiet.wav").string()});
    // Read by FFmpeg rather than directly: another rate, and mono in 24 bits at that rate.
    testing::ffmpeg({"-i", (*dir_ / "piece.wav").string(), "-ar", "48000", (*dir_ / "r48.wav").string()});
    testing::ffmpeg({"-i", (*dir_ / "piece.wav").string(), "-ar", "48000", "-ac", "1", "-c:a", "pcm_s24le",
                     (*dir_ / "mono48.wav").string()});
    testing::ffmpeg({"-i", (*dir_ / "mono.wav").string(), "-c:a", "pcm_s24le", (*dir_ / "mono24.wav").string()});
  }
  static void TearDownTestSuite() { delete dir_; }
  static fs::path path(const char* name) { return *dir_ / name; }

  // Static because SetUpTestSuite runs before any fixture object exists.
  static inline TempDir* dir_ = nullptr;
  TempDir out_, temp_;
};

TEST_F(InstrumentalRender, VoiceIsReplacedAndUnservedWordsAreMuted) {
  RenderRequest req;
  req.source = path("song.wav");
  req.destination = out_ / "clean.mp3";
  req.format = "mp3";
  // The first word lies inside the pieces' 0.6 to 2.9 s range; the second starts at 3.2 s, after
  // both pieces have ended, so nothing can serve it.
  req.words = {{1.0, 1.4, "instrumental"}, {3.2, 3.5, "instrumental"}};
  req.temp_dir = temp_.path();
  RenderHooks hooks;
  hooks.planner = EffectPlanner::core();
  int analyzing = 0;
  hooks.planner.on_analyzing = [&] { ++analyzing; };
  std::vector<std::string> warnings, levels;
  PiecesRenderLogs logs{[&](std::string_view l) { warnings.emplace_back(l); },
                        [&](std::string_view l) { levels.emplace_back(l); }};
  // Both entries cover the first word. The missing file comes first, so the render has to get past
  // a failed decode to reach the usable piece at index 1.
  const std::vector<InstrumentalPiece> pieces = {{path("missing.wav").string(), 0.5, 3.0, 0.6, 2.9},
                                                 {path("piece.wav").string(), 0.5, 3.0, 0.6, 2.9}};
  auto r = render_audio_with_pieces_using(Context::background(), kFfmpeg, req, pieces, hooks, logs);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->fallback_words, 1);
  EXPECT_EQ(r->used_pieces, std::vector<size_t>{1});
  EXPECT_EQ(analyzing, 1);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("warning: instrumental piece \"" + path("missing.wav").string() + "\": "))
      << warnings[0];
  // The text after << is evaluated only when the check fails, so levels[0] is not touched while
  // the list is empty.
  EXPECT_TRUE(levels.empty()) << "an identical piece needs no correction: " << levels[0];
  EXPECT_TRUE(fs::is_empty(temp_.path())) << "decoded pieces and the source copy are gone";

  auto out = testing::decode_f32(out_ / "clean.mp3");
  auto song = testing::decode_f32(path("song.wav"));
  auto music = testing::decode_f32(path("music.wav"));
  // The measurements below index out by time without bounds checks, so a short render has to stop
  // the test here.
  ASSERT_GE(out.size(), music.size());
  // The window is 20 ms inside the word at both ends, away from the crossfades. A drop of 20 dB
  // means a tenth of the amplitude.
  EXPECT_LT(tone_db(out, kVoiceHz, 1.02, 1.38), tone_db(song, kVoiceHz, 1.02, 1.38) - 20) << "the voice is gone";
  EXPECT_NEAR(rms_db(out, 1.02, 1.38), rms_db(music, 1.02, 1.38), 1.0) << "the music stays";
  EXPECT_LT(rms_db(out, 3.25, 3.45), rms_db(music, 3.25, 3.45) - 40) << "the unserved word is muted";
}

TEST_F(InstrumentalRender, AQuieterPieceIsRaisedToTheSongFromTheRendersOwnDecode) {
  RenderRequest req;
  req.source = path("song.wav");
  req.destination = out_ / "clean.mp3";
  req.words = {{1.0, 1.4, "instrumental"}};
  req.temp_dir = temp_.path();
  RenderHooks hooks;
  hooks.planner = EffectPlanner::core();
  std::vector<std::string> levels;
  PiecesRenderLogs logs{[](std::string_view) {}, [&](std::string_view l) { levels.emplace_back(l); }};
  auto r = render_audio_with_pieces_using(Context::background(), kFfmpeg, req,
                                          {{path("quiet.wav").string(), 0.5, 3.0, 0.6, 2.9}}, hooks, logs);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(levels.size(), 1u);
  // The match starts 0.25 s before the word, at 1.0 - 0.25 = 0.75 s, which is still after the
  // range's start at 0.6 s. The last decimal of the gain is left open.
  EXPECT_TRUE(levels[0].starts_with("[effects] Instrumental level match at 0.750s: +2.0")) << levels[0];
  EXPECT_TRUE(fs::is_empty(temp_.path()));
  auto out = testing::decode_f32(out_ / "clean.mp3");
  auto music = testing::decode_f32(path("music.wav"));
  // The tolerance is well below the piece's 2 dB deficit, so a piece mixed in without correction
  // fails.
  EXPECT_NEAR(rms_db(out, 1.05, 1.35), rms_db(music, 1.05, 1.35), 0.5) << "heard at the song's level";
}

TEST_F(InstrumentalRender, PiecesAreDecodedToStereoFrames) {
  for (const char* name : {"piece.wav", "mono.wav", "r48.wav", "mono48.wav", "mono24.wav"}) {
    auto s = decode_instrumental_piece(Context::background(), kFfmpeg.path, path(name), temp_.path());
    ASSERT_TRUE(s) << s.error().text();
    const int64_t n = piece_frames(**s);
    // 2.5 s is 110250 frames at 44.1 kHz. The margin of two leaves room for rounding when the 48
    // kHz files are resampled.
    EXPECT_NEAR(double(n), 2.5 * 44100, 2) << name;
    // Only files already at 44.1 kHz are compared sample by sample.
    if (name == std::string("mono24.wav") || name == std::string("piece.wav")) {
      // Read directly: the same frames FFmpeg gives for the file (a mono one panned to both
      // channels at full level).
      const fs::path raw = temp_ / "ref.f32";
      const bool mono = std::string(name).starts_with("mono");
      testing::ffmpeg({"-v", "error", "-i", path(name).string(), "-af", mono ? "pan=stereo|c0=c0|c1=c0" : "anull",
                       "-ac", "2", "-f", "f32le", "-y", raw.string()});
      const std::string bytes = testing::read_text(raw);
      // Must go before the emptiness check at the end of the test, which covers this folder.
      fs::remove(raw);
      std::vector<float> ref(bytes.size() / sizeof(float));
      std::memcpy(ref.data(), bytes.data(), ref.size() * sizeof(float));
      std::vector<float> got(2 * size_t(n));
      ASSERT_TRUE((*s)->read(0, size_t(n), got.data()));
      ASSERT_EQ(ref.size(), got.size()) << name;
      // One 16-bit step is about 3e-5, so even an error of a single step in piece.wav is caught.
      for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], ref[i], 1e-6) << name << " " << i;
    }
    std::vector<float> f(2 * size_t(n));
    ASSERT_TRUE((*s)->read(0, size_t(n), f.data()));
    bool same = true;
    for (int64_t i = 0; i < n; ++i) same = same && f[2 * i] == f[2 * i + 1];
    // Checked both ways: mono files need identical channels, and stereo files need at least one
    // frame where they differ, so a decoder that folds stereo to mono fails as well.
    EXPECT_EQ(same, std::string(name).starts_with("mono")) << name << ": a mono piece is heard on both channels";
  }
  // Three kinds of bad input: no file, a folder, and a file that is not a WAV. Each has to come
  // back as an error and leave nothing in temp_.
  auto missing = decode_instrumental_piece(Context::background(), kFfmpeg.path, path("none.wav"), temp_.path());
  EXPECT_FALSE(missing);
  auto folder = decode_instrumental_piece(Context::background(), kFfmpeg.path, temp_.path(), temp_.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), "expected a regular WAV file");
  testing::write_text(temp_ / "bad.wav", "not audio");
  auto bad = decode_instrumental_piece(Context::background(), kFfmpeg.path, temp_ / "bad.wav", temp_.path());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("read WAV layout: ")) << bad.error().text();
  fs::remove(temp_ / "bad.wav");
  EXPECT_TRUE(fs::is_empty(temp_.path()));
}

// A float piece's samples are any bit pattern the file holds: NaN and the infinities are read
// as silence, so one damaged sample cannot reach level matching and the mix.
TEST_F(InstrumentalRender, AFloatPiecesNonFiniteSamplesAreSilence) {
  // Three stereo frames: (0.25, NaN), (+inf, -inf) and (-0.5, 1.5). The last value is finite but
  // above full scale and must come through unclamped.
  const float samples[] = {0.25f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(), -0.5f, 1.5f};
  auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto le16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  const std::string data(reinterpret_cast<const char*>(samples), sizeof samples);
  // The 16-byte format chunk: format 3 (IEEE float), two channels, the rate, bytes per second, 8
  // bytes per frame and 32 bits per sample.
  const std::string fmt = le16(3) + le16(2) + le32(44100) + le32(44100 * 8) + le16(8) + le16(32);
  const std::string body = "WAVEfmt " + le32(16) + fmt + "data" + le32(uint32_t(data.size())) + data;
  // The RIFF size counts what follows it: 4 + 8 + 16 + 8 + 24 = 60 bytes here.
  testing::write_text(temp_ / "nan.wav", "RIFF" + le32(uint32_t(body.size())) + body);
  auto s = decode_instrumental_piece(Context::background(), kFfmpeg.path, temp_ / "nan.wav", temp_.path());
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_EQ(piece_frames(**s), 3);
  std::vector<float> f(6);
  ASSERT_TRUE((*s)->read(0, 3, f.data()));
  // Exact comparison also rejects a surviving NaN, which is unequal even to itself.
  EXPECT_EQ(f, (std::vector<float>{0.25f, 0.0f, 0.0f, 0.0f, -0.5f, 1.5f}));
  // Releases the samples before the file they came from is removed.
  s->reset();
  fs::remove(temp_ / "nan.wav");
}

TEST_F(InstrumentalRender, SpliceFollowsTheEnvelopeOnEveryFrame) {
  // On the timeline itself: outside the run the song is untouched, inside the crossfade the
  // song and the piece weights sum to one, and in the middle only the piece sounds.
  auto piece = decode_instrumental_piece(Context::background(), kFfmpeg.path, path("piece.wav"), temp_.path());
  auto song = decode_instrumental_piece(Context::background(), kFfmpeg.path, path("song.wav"), temp_.path());
  ASSERT_TRUE(piece && song);
  // Lets decoded samples stand in for the song. It only keeps a reference, so song has to outlive
  // source and the timeline built on it.
  struct Song : SongSource {
    const PieceSamples& s;
    explicit Song(const PieceSamples& x) : s(x) {}
    int64_t frames() const override { return piece_frames(s); }
    Result<> read(int64_t from, size_t count, float* out) const override { return s.read(from, count, out); }
  } source(**song);
  InstrumentalLayout layout;
  // The fades of 1323 frames are 30 ms. The voice, at 1.0 to 1.4 s or frames 44100 to 61740, falls
  // in the full-weight middle, where song and piece really differ.
  const PieceSpan span{0, 40000, 70000, 1323, 1323};
  layout.runs = {{{40000, 70000, 1323, 1323}, {span}}};
  layout.samples = {*piece};
  // Timeline frame 40000 therefore plays the piece's frame 40000 - 22050 = 17950.
  layout.piece_starts = {22050};
  Timeline t(source);
  EXPECT_EQ(lay_out_instrumental(t, source, layout), 1u);
  const size_t n = 80000;
  std::vector<float> out(2 * n), s(2 * n), p(2 * n);
  ASSERT_TRUE(t.render(0, n, out.data()));
  ASSERT_TRUE(source.read(0, n, s.data()));
  // Starting at -22050 lines p up with the timeline, so p[2 * i] is the piece's sample for frame
  // i.
  ASSERT_TRUE((*piece)->read(-22050, n, p.data()));
  for (size_t i = 0; i < n; ++i) {
    const double w = layout.runs[0].envelope.weight(int64_t(i));
    const double want = s[2 * i] * (1 - w) + p[2 * i] * w;
    ASSERT_NEAR(out[2 * i], want, 1e-6) << i;
    // Outside the run closeness is not enough: the song's samples must come through bit for bit.
    // The end is exclusive, so frame 70000 is already pure song.
    if (i < 40000 || i >= 70000) {
      ASSERT_EQ(out[2 * i], s[2 * i]) << i;
    }
  }
}

}  // namespace
}  // namespace tessaro::render
