#include "render/effect_planning.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/text.h"
#include "support/test_support.h"

namespace tessaro::render {
namespace {

namespace fs = std::filesystem;
using effects::ReducedWord;
using testing::TempDir;

struct Recorder {
  std::vector<std::string> lines;
  int analyzing = 0;
  int resolves = 0;
  int bpm_reads = 0;
};

// A planner of the given form on the system FFmpeg, with its log, progress and BPM tag in
// the test's hands.
EffectPlanner planner(PlannerForm form, Recorder& rec, std::optional<double> tag = std::nullopt,
                      fs::path ffmpeg = "/usr/bin/ffmpeg") {
  EffectPlanner p = form == PlannerForm::Editor ? EffectPlanner::editor([&rec] { ++rec.analyzing; })
                                                : EffectPlanner::core(ffmpeg);
  p.log = [&rec](std::string_view l) { rec.lines.emplace_back(l); };
  p.resolve_ffmpeg = [&rec, ffmpeg]() -> Result<fs::path> {
    ++rec.resolves;
    return ffmpeg;
  };
  p.read_bpm = [&rec, tag](const fs::path&) {
    ++rec.bpm_reads;
    return tag;
  };
  return p;
}

class Planning : public ::testing::Test {
 protected:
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
  static inline TempDir* dir_ = nullptr;
};

TEST_F(Planning, NothingToMatchOrRepeatDecodesNothing) {
  Recorder rec;
  auto p = planner(PlannerForm::Editor, rec);
  auto plan = plan_effects(Context::background(), p, "/does/not/exist.mp3",
                           {{1, 2, "mute"}, {3, 4, "lowpass"}, {5, 6, "reverse"}, {7, 7, "beep"}}, "");
  EXPECT_TRUE(plan.gains.empty());
  EXPECT_EQ(plan.repeat.source, "");
  EXPECT_EQ(rec.analyzing, 0);
  EXPECT_EQ(rec.resolves, 0);
  EXPECT_EQ(rec.bpm_reads, 0);
  EXPECT_TRUE(rec.lines.empty());
}

TEST_F(Planning, EditorMatchesLevelsAndLogsTheGains) {
  Recorder rec;
  std::vector<ReducedWord> words{{2, 2.5, "beep"}, {4, 4.5, "mute"}, {6, 6.5, "scratch"}, {8, 8.5, "white_noise"}};
  auto plan = plan_effects(Context::background(), planner(PlannerForm::Editor, rec), path("music.wav"), words,
                           path("custom.wav"));
  EXPECT_EQ(rec.analyzing, 1);
  EXPECT_EQ(rec.bpm_reads, 0) << "no repeat word, no tag read";
  ASSERT_EQ(plan.gains.size(), 4u);
  EXPECT_GT(plan.gains[0], 0);
  EXPECT_EQ(plan.gains[1], 0);
  EXPECT_GT(plan.gains[2], 0);
  EXPECT_GT(plan.gains[3], 0);
  // The generated music sits near -12 dB RMS: beep 6 dB and noise 8 dB under it.
  auto beep_db = 20 * std::log10(plan.gains[0]) + effects::beep_reference().rms_db;
  auto noise_db = 20 * std::log10(plan.gains[3]) + effects::white_noise_reference().rms_db;
  EXPECT_NEAR(beep_db - noise_db, 2, 1.5);
  // The sine source's amplitude 1/8 turned down to a tenth: about -41 dB RMS, -38 dB peak.
  auto scratch_db = 20 * std::log10(plan.gains[2]) + 20 * std::log10(0.0125 / std::sqrt(2.0));
  EXPECT_NEAR(scratch_db - beep_db, 3, 1.5);
  ASSERT_EQ(rec.lines.size(), 1u);
  EXPECT_EQ(rec.lines[0], "[effects] level-matched gains: " + gains_text(plan.gains));
  EXPECT_EQ(rec.lines[0].rfind("[effects] level-matched gains: [", 0), 0u);
}

TEST_F(Planning, FailuresDegradeToFixedLevelsInBothForms) {
  std::vector<ReducedWord> words{{2, 2.5, "beep"}, {6, 6.5, "scratch"}};
  {
    Recorder rec;
    auto plan = plan_effects(Context::background(), planner(PlannerForm::Editor, rec), path("missing.wav"), words,
                             path("custom.wav"));
    EXPECT_TRUE(plan.gains.empty());
    ASSERT_EQ(rec.lines.size(), 1u);
    EXPECT_EQ(rec.lines[0], "[effects] level analysis failed; using fixed effect levels: no audio decoded for level analysis");
  }
  {
    Recorder rec;
    auto plan = plan_effects(Context::background(), planner(PlannerForm::Core, rec), path("missing.wav"), words,
                             path("custom.wav"));
    EXPECT_TRUE(plan.gains.empty());
    EXPECT_EQ(rec.analyzing, 0);
    ASSERT_EQ(rec.lines.size(), 1u);
    EXPECT_EQ(rec.lines[0],
              "[effects] WARNING: level analysis failed; using fixed effect levels: no audio decoded for level analysis");
  }
  // A scratch sound that cannot be measured keeps its own level; the beep is still matched.
  for (auto form : {PlannerForm::Editor, PlannerForm::Core}) {
    Recorder rec;
    auto plan = plan_effects(Context::background(), planner(form, rec), path("music.wav"), words, path("nope.mp3"));
    ASSERT_EQ(plan.gains.size(), 2u);
    EXPECT_GT(plan.gains[0], 0);
    EXPECT_EQ(plan.gains[1], 0);
    ASSERT_GE(rec.lines.size(), 1u);
    EXPECT_EQ(rec.lines[0], std::string(form == PlannerForm::Editor ? "[effects] " : "[effects] WARNING: ") +
                                "scratch level analysis failed; scratch keeps its own level: "
                                "no audio decoded for level analysis");
    EXPECT_EQ(rec.lines.size(), form == PlannerForm::Editor ? 2u : 1u) << "only the editor logs the gains";
  }
  // FFmpeg that cannot be found is one more analysis failure.
  Recorder rec;
  auto p = planner(PlannerForm::Editor, rec);
  p.resolve_ffmpeg = [] -> Result<fs::path> { return fail("ffmpeg not found"); };
  EXPECT_TRUE(plan_effects(Context::background(), p, path("music.wav"), words, "").gains.empty());
  EXPECT_EQ(rec.lines, std::vector<std::string>{"[effects] level analysis failed; using fixed effect levels: ffmpeg not found"});
}

TEST_F(Planning, RepeatTempoFromTagOrFromTheSameDecode) {
  std::vector<ReducedWord> words{{5, 5.5, "repeat"}};
  {
    Recorder rec;
    auto plan = plan_effects(Context::background(), planner(PlannerForm::Editor, rec, 128.0), path("clicks.wav"),
                             words, "");
    EXPECT_EQ(plan.repeat.source, "id3-tbpm");
    EXPECT_DOUBLE_EQ(plan.repeat.beat_period, 0.46875);
    EXPECT_NEAR(plan.repeat.duration, 20, 0.01);
    EXPECT_TRUE(plan.gains.empty()) << "no level-matched word";
    EXPECT_EQ(rec.lines, std::vector<std::string>{"[effects] repeat tempo: ID3 TBPM 128.00 BPM"});
  }
  for (double tag : {240.0, 40.0}) {
    Recorder rec;
    auto plan = plan_effects(Context::background(), planner(PlannerForm::Core, rec, tag), path("clicks.wav"), words, "");
    EXPECT_EQ(plan.repeat.source, "estimated") << tag;
    EXPECT_NEAR(plan.repeat.bpm, 120, 1.2);
    ASSERT_EQ(rec.lines.size(), 1u);
    EXPECT_EQ(rec.lines[0], "[effects] " + plan.repeat.describe());
  }
  // Music without a steady pulse, no tag, and an unreadable source: an empty plan.
  Recorder rec;
  auto plan = plan_effects(Context::background(), planner(PlannerForm::Editor, rec), path("missing.wav"), words, "");
  EXPECT_EQ(plan.repeat.source, "");
  EXPECT_EQ(plan.repeat.duration, 0);
  EXPECT_EQ(rec.lines.back(), "[effects] repeat tempo: none (nearest clean gap)");
}

TEST_F(Planning, AnalyzeSourceDecodesOnceAndReportsDecoderFailures) {
  auto a = analyze_source(Context::background(), "/usr/bin/ffmpeg", path("music.wav"), true);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_NEAR(a->duration, 12, 0.01);
  EXPECT_EQ(a->profile.levels.size(), size_t(std::ceil(12 * 22050 / 1103.0)));
  EXPECT_GT(a->profile.peak, 0.3);

  // A decoder that gives some audio and then fails.
  TempDir dir;
  testing::write_text(dir / "fake-ffmpeg", "#!/bin/sh\nprintf 'abcdef'\necho ' broken input ' >&2\nexit 3\n", 0755);
  auto bad = analyze_source(Context::background(), dir / "fake-ffmpeg", path("music.wav"), false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "decode for level analysis: exit status 3: broken input");

  auto cancelled = Context::with_cancel(Context::background());
  cancelled->cancel();
  EXPECT_FALSE(analyze_source(cancelled, "/usr/bin/ffmpeg", path("music.wav"), false));
}

TEST(GainsText, GoStyleList) {
  EXPECT_EQ(gains_text({}), "[]");
  EXPECT_EQ(gains_text({0.5, 0, 1.25}), "[0.5 0 1.25]");
}

}  // namespace
}  // namespace tessaro::render
