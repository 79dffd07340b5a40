/*
 * Checks how an EffectPlanner turns a single decode of a song into level-matched gains and a
 * repeat tempo. planning_needs looks at the words and the BPM tag to decide what must be measured,
 * decode_audio decodes and measures, and plan_from_analysis combines the results into an
 * EffectPlan; the order matters because the needs steer the decode. A Recorder collects log lines
 * and tag reads, so tests can also check what was skipped. A failed measurement is expected to
 * give a plan with fixed levels or no tempo, plus a log line, instead of an error.
 */
#include "render/effect_planning.h"

#include "render/decode.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/text.h"
#include "support/test_support.h"

namespace tessaro::render {
namespace {

namespace fs = std::filesystem;
using effects::ReducedWord;
using testing::TempDir;

// The planner's callbacks hold a reference to this object, so it must outlive the planner that
// uses it.
struct Recorder {
  std::vector<std::string> lines;
  int analyzing = 0;
  int bpm_reads = 0;
};

// A planner of the given form with its log, progress and BPM tag in the test's hands.
EffectPlanner planner(PlannerForm form, Recorder& rec, std::optional<double> tag = std::nullopt) {
  EffectPlanner p = form == PlannerForm::Editor ? EffectPlanner::editor(LogFn(), [&rec] { ++rec.analyzing; })
                                                : EffectPlanner::core();
  // Replaces the callbacks the factory installed, so both forms report to the recorder and neither
  // reads a real tag.
  p.log = [&rec](std::string_view l) { rec.lines.emplace_back(l); };
  p.read_bpm = [&rec, tag](const fs::path&) {
    ++rec.bpm_reads;
    return tag;
  };
  return p;
}

const FfmpegTool kFfmpeg{"/usr/bin/ffmpeg", nullptr};

class Planning : public ::testing::Test {
 protected:
  // Runs once for the suite, so the generated sounds are shared between tests. The click
  // expression restarts every 0.5 s, which gives 60 / 0.5 = 120 beats a minute; its comma is
  // escaped because FFmpeg separates filters with commas.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    testing::make_music(*dir_ / "music.wav", 12);
    // A click track at 120 BPM for the tempo, and a quiet sound to stand for a custom sound.
    testing::ffmpeg({"-f", "lavfi", "-i", "aevalsrc=0.8*sin(2*PI*1500*t)*exp(-60*mod(t\\,0.5)):s=44100:d=20",
                     (*dir_ / "clicks.wav").string()});
    testing::ffmpeg({"-f", "lavfi", "-i", "sine=f=500:d=1", "-af", "volume=0.1", (*dir_ / "custom.wav").string()});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path path(const char* name) { return *dir_ / name; }

  // What a render does: its one decode of the source (and of the sound), then the plan.
  static EffectPlan plan(const EffectPlanner& p, const fs::path& source, const std::vector<ReducedWord>& words,
                         const fs::path& sound) {
    // Comes before the decode because want_tempo tells decode_audio whether to measure the tempo
    // in the same pass.
    auto needs = planning_needs(p, source, words);
    auto decoded = decode_audio(Context::background(), kFfmpeg, source, needs.want_tempo, dir_->path());
    EXPECT_TRUE(decoded) << decoded.error().text();
    // Three states: no value means there is no sound to measure, a value holding an error means
    // measuring failed, and otherwise it holds the levels.
    std::optional<Result<effects::SourceLevels>> levels;
    if (!sound.empty()) {
      auto s = decode_audio(Context::background(), kFfmpeg, sound, false, dir_->path());
      EXPECT_TRUE(s) << s.error().text();
      levels = s->analysis->profile.source();
    }
    return plan_from_analysis(p, needs, words, decoded->analysis, levels);
  }
  static inline TempDir* dir_ = nullptr;
};

TEST_F(Planning, NothingToMatchOrRepeatNeedsNoAnalysis) {
  Recorder rec;
  auto p = planner(PlannerForm::Editor, rec);
  // Beep is a level-matched kind, but this one starts and ends at 7 and so has no length. The
  // other three kinds need neither a level nor a tempo.
  std::vector<ReducedWord> words{{1, 2, "mute"}, {3, 4, "lowpass"}, {5, 6, "reverse"}, {7, 7, "beep"}};
  auto needs = planning_needs(p, "/does/not/exist.mp3", words);
  EXPECT_FALSE(needs.analysis());
  // The analysis passed in is an error. Reading it would log a warning, so the empty log below
  // shows that it was ignored.
  auto out = plan_from_analysis(p, needs, words, fail("not used"), std::nullopt);
  EXPECT_TRUE(out.gains.empty());
  EXPECT_EQ(out.repeat.source, "");
  EXPECT_EQ(rec.bpm_reads, 0);
  EXPECT_TRUE(rec.lines.empty());
}

TEST_F(Planning, EditorMatchesLevelsAndLogsTheGains) {
  Recorder rec;
  std::vector<ReducedWord> words{{2, 2.5, "beep"}, {4, 4.5, "mute"}, {6, 6.5, "scratch"}, {8, 8.5, "white_noise"}};
  auto out = plan(planner(PlannerForm::Editor, rec), path("music.wav"), words, path("custom.wav"));
  EXPECT_EQ(rec.bpm_reads, 0) << "no repeat word, no tag read";
  // Gains line up with the words by index. The mute keeps its place with a 0, which means no
  // matched gain, so later words are not shifted.
  ASSERT_EQ(out.gains.size(), 4u);
  EXPECT_GT(out.gains[0], 0);
  EXPECT_EQ(out.gains[1], 0);
  EXPECT_GT(out.gains[2], 0);
  EXPECT_GT(out.gains[3], 0);
  // The generated music sits near -12 dB RMS: beep 6 dB and noise 8 dB under it.
  auto beep_db = 20 * std::log10(out.gains[0]) + effects::beep_reference().rms_db;
  // A gain in dB added to the sound's own RMS level gives the level it plays at.
  auto noise_db = 20 * std::log10(out.gains[3]) + effects::white_noise_reference().rms_db;
  // Being 6 dB and 8 dB under the song puts the two 2 dB apart. Comparing them with each other
  // cancels the song's exact level.
  EXPECT_NEAR(beep_db - noise_db, 2, 1.5);
  // The sine source's amplitude 1/8 turned down to a tenth: about -41 dB RMS, -38 dB peak.
  auto scratch_db = 20 * std::log10(out.gains[2]) + 20 * std::log10(0.0125 / std::sqrt(2.0));
  // The scratch is expected about 3 dB above the beep, again measured relative to it.
  EXPECT_NEAR(scratch_db - beep_db, 3, 1.5);
  ASSERT_EQ(rec.lines.size(), 1u);
  EXPECT_EQ(rec.lines[0], "[effects] level-matched gains: " + gains_text(out.gains));
  EXPECT_EQ(rec.lines[0].rfind("[effects] level-matched gains: [", 0), 0u);
}

TEST_F(Planning, FailuresDegradeToFixedLevelsInBothForms) {
  std::vector<ReducedWord> words{{2, 2.5, "beep"}, {6, 6.5, "scratch"}};
  Result<effects::SourceAnalysis> failed = fail("no audio decoded for level analysis");
  for (auto form : {PlannerForm::Editor, PlannerForm::Core}) {
    Recorder rec;
    auto p = planner(form, rec);
    // The path "x" is never opened: the replaced read_bpm ignores it, and the analysis is supplied
    // directly.
    auto out = plan_from_analysis(p, planning_needs(p, "x", words), words, failed, std::nullopt);
    EXPECT_TRUE(out.gains.empty());
    ASSERT_EQ(rec.lines.size(), 1u);
    EXPECT_EQ(rec.lines[0], std::string(form == PlannerForm::Editor ? "[effects] " : "[effects] WARNING: ") +
                                "level analysis failed; using fixed effect levels: no audio decoded for level analysis");
  }
  // A scratch sound that cannot be measured keeps its own level; the beep is still matched.
  auto song = decode_audio(Context::background(), kFfmpeg, path("music.wav"), false, dir_->path());
  ASSERT_TRUE(song);
  for (auto form : {PlannerForm::Editor, PlannerForm::Core}) {
    Recorder rec;
    auto p = planner(form, rec);
    auto out = plan_from_analysis(p, planning_needs(p, "x", words), words, song->analysis,
                                  Result<effects::SourceLevels>(fail("no audio decoded for level analysis")));
    // Losing just the scratch measurement keeps a full-length list with a 0 in its place, while
    // losing the song's analysis empties the whole list.
    ASSERT_EQ(out.gains.size(), 2u);
    EXPECT_GT(out.gains[0], 0);
    EXPECT_EQ(out.gains[1], 0);
    // The failure line comes first in both forms; the editor's gains line follows it.
    ASSERT_GE(rec.lines.size(), 1u);
    EXPECT_EQ(rec.lines[0], std::string(form == PlannerForm::Editor ? "[effects] " : "[effects] WARNING: ") +
                                "scratch level analysis failed; scratch keeps its own level: "
                                "no audio decoded for level analysis");
    EXPECT_EQ(rec.lines.size(), form == PlannerForm::Editor ? 2u : 1u) << "only the editor logs the gains";
  }
}

TEST_F(Planning, RepeatTempoFromTagOrFromTheSameDecode) {
  std::vector<ReducedWord> words{{5, 5.5, "repeat"}};
  {
    Recorder rec;
    // The clicks run at 120 BPM and the tag says 128, so the result shows that an accepted tag
    // wins over the estimate.
    auto out = plan(planner(PlannerForm::Editor, rec, 128.0), path("clicks.wav"), words, "");
    EXPECT_EQ(out.repeat.source, "id3-tbpm");
    // 60 / 128 = 0.46875 seconds a beat.
    EXPECT_DOUBLE_EQ(out.repeat.beat_period, 0.46875);
    // The length still comes from the decode, even though the tempo came from the tag.
    EXPECT_NEAR(out.repeat.duration, 20, 0.01);
    EXPECT_TRUE(out.gains.empty()) << "no level-matched word";
    EXPECT_EQ(rec.lines, std::vector<std::string>{"[effects] repeat tempo: ID3 TBPM 128.00 BPM"});
  }
  // Both tag values are turned down, one for being high and one for being low, and the tempo is
  // then estimated from the clicks.
  for (double tag : {240.0, 40.0}) {
    Recorder rec;
    auto out = plan(planner(PlannerForm::Core, rec, tag), path("clicks.wav"), words, "");
    EXPECT_EQ(out.repeat.source, "estimated") << tag;
    // The tolerance is one percent of 120.
    EXPECT_NEAR(out.repeat.bpm, 120, 1.2);
    ASSERT_EQ(rec.lines.size(), 1u);
    EXPECT_EQ(rec.lines[0], "[effects] " + out.repeat.describe());
  }
  // A failed analysis: an empty plan.
  Recorder rec;
  auto p = planner(PlannerForm::Editor, rec);
  // With no tag and no usable analysis there is no tempo from either source, so the plan's repeat
  // part stays empty.
  auto out = plan_from_analysis(p, planning_needs(p, "x", words), words, fail("no audio"), std::nullopt);
  EXPECT_EQ(out.repeat.source, "");
  EXPECT_EQ(out.repeat.duration, 0);
  EXPECT_EQ(rec.lines.back(), "[effects] repeat tempo: none (nearest clean gap)");
}

TEST_F(Planning, OneDecodeKeepsTheFramesAndMeasuresThem) {
  auto d = decode_audio(Context::background(), kFfmpeg, path("music.wav"), true, dir_->path());
  ASSERT_TRUE(d) << d.error().text();
  // A frame is one left and right pair, so 12 seconds at 44100 Hz are 529200 frames.
  EXPECT_EQ(d->samples->frames(), 12 * 44100);
  ASSERT_TRUE(d->analysis);
  EXPECT_NEAR(d->analysis->duration, 12, 0.01);
  // Levels are taken at 22050 Hz in blocks of 1103 samples, about 50 ms. 264600 / 1103 is about
  // 239.9, so the last, partly filled block brings the count to 240.
  EXPECT_EQ(d->analysis->profile.levels.size(), size_t(std::ceil(12 * 22050 / 1103.0)));
  EXPECT_GT(d->analysis->profile.peak, 0.3);
  // The frames read back as the decoder gave them.
  auto direct = testing::decode_f32(path("music.wav"));
  // The buffer is sized in floats while read counts frames, hence the division by two below.
  std::vector<float> back(direct.size());
  ASSERT_TRUE(d->samples->read(0, direct.size() / 2, back.data()));
  // Exact equality is intended: storing and reading the frames must not alter a single sample.
  EXPECT_EQ(back, direct);

  // A decoder that gives some audio and then fails.
  TempDir dir;
  // The eight bytes form one complete stereo frame of two 4-byte floats. The output therefore
  // looks valid, and the exit status has to be what fails the decode.
  testing::write_text(dir / "fake-ffmpeg", "#!/bin/sh\nprintf 'abcdefgh'\necho ' broken input ' >&2\nexit 3\n", 0755);
  auto bad = decode_audio(Context::background(), {dir / "fake-ffmpeg", nullptr}, path("music.wav"), false, dir.path());
  ASSERT_FALSE(bad);
  // The decoder's stderr is quoted as it came, including the surrounding blanks and the final
  // newline.
  EXPECT_EQ(bad.error().text(), "error executing ffmpeg: exit status 3\nFFmpeg output:  broken input \n");
  // The failure also has its own type, so a caller can recognise it without parsing the text.
  ASSERT_NE(bad.error().find<FfmpegFailure>(), nullptr);

  auto cancelled = Context::with_cancel(Context::background());
  // Cancelled before the call, so the decode must fail even though the tool and the song are fine.
  cancelled->cancel();
  EXPECT_FALSE(decode_audio(cancelled, kFfmpeg, path("music.wav"), false, dir.path()));
  // Nothing of the decodes is left behind.
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename(), "fake-ffmpeg") << "left behind";
}

TEST(GainsText, GoStyleList) {
  EXPECT_EQ(gains_text({}), "[]");
  // Values are separated by blanks and written without needless digits, so zero is 0 and not 0.0.
  EXPECT_EQ(gains_text({0.5, 0, 1.25}), "[0.5 0 1.25]");
}

}  // namespace
}  // namespace tessaro::render
