// Every kind of graph the builder makes, run through the real FFmpeg on generated audio.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "base/text.h"
#include "proc/subprocess.h"
#include "render/effect_sounds.h"
#include "render/filter_graph.h"
#include "render/graph_args.h"
#include "support/test_support.h"

namespace tessaro::render {
namespace {

namespace fs = std::filesystem;
using effects::ReducedWord;
using effects::RepeatPlan;
using testing::TempDir;

constexpr int kRate = 44100;
// The mute filter evaluates its expression once per decoded frame (at most 1152 samples), so
// the silence begins and ends up to one frame after a window's edges. The 0.1 s margins of
// every window keep the word itself always inside the silence.
constexpr double kFrameSlack = 0.027;

class GraphRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    testing::make_music(music(), 40);
    testing::ffmpeg({"-f", "lavfi", "-i", "sine=f=300:d=0.4", "-ac", "2", (*dir_ / "custom.wav").string()});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path music() { return *dir_ / "music.wav"; }
  static fs::path custom() { return *dir_ / "custom.wav"; }
  static fs::path scratch() {
    auto p = resolve_scratch_asset();
    EXPECT_TRUE(p) << p.error().text();
    return p ? *p : fs::path();
  }

  // Runs the graph the way a render does; an empty output path discards the audio.
  static proc::CommandResult run(const std::string& graph, const fs::path& source, const fs::path& second,
                                 const fs::path& out, const std::vector<std::string>& output_options = {}) {
    auto ctx = Context::background();
    auto args = audio_graph_args(ctx, graph, "/usr/bin/ffmpeg");
    EXPECT_TRUE(args) << args.error().text();
    std::vector<std::string> argv{"/usr/bin/ffmpeg", "-hide_banner", "-v", "error", "-nostdin", "-i", source.string()};
    if (!second.empty()) argv.insert(argv.end(), {"-stream_loop", "-1", "-i", second.string()});
    argv.insert(argv.end(), args->args.begin(), args->args.end());
    argv.insert(argv.end(), {"-map", "[out]", "-c:a", "pcm_f32le", "-ar", "44100", "-ac", "2"});
    argv.insert(argv.end(), output_options.begin(), output_options.end());
    if (out.empty()) argv.insert(argv.end(), {"-f", "null", "-"});
    else argv.insert(argv.end(), {"-y", out.string()});
    return proc::run(ctx, argv);
  }

  static inline TempDir* dir_ = nullptr;
};

struct GraphCase {
  const char* name;
  std::vector<ReducedWord> words;
  GraphForm form = GraphForm::Editor;
  bool second_input = false;
  bool normalize = true;
  RepeatPlan plan = {};
  double custom_volume = -1;  // >= 0: the custom sound stage with this volume
};

std::vector<GraphCase> graph_cases() {
  auto bpm128 = effects::new_repeat_plan(std::nullopt, 128, 40);
  std::vector<GraphCase> cases = {
      {"beep", {{5, 5.6, "beep"}}},
      {"white_noise", {{5, 5.6, "white_noise"}}},
      {"lowpass", {{5, 5.6, "lowpass"}}},
      {"reverse", {{5, 5.6, "reverse"}}},
      {"mute", {{5, 5.6, "mute"}}},
      {"no words", {}},
      {"only mutes and unknown actions", {{1, 1.3, "mute"}, {2, 2.2, ""}, {3, 3.3, "instrumental"}, {4, 4.5, "x"}}},
      {"scratch once", {{5, 5.6, "scratch"}}, GraphForm::Editor, true},
      {"scratch three times", {{5, 5.6, "scratch"}, {8, 9, "scratch"}, {12, 12.1, "scratch"}}, GraphForm::Editor, true},
      {"core scratch once", {{5, 5.6, "scratch"}}, GraphForm::Core, true},
      {"core scratch three times", {{5, 5.6, "scratch"}, {8, 9, "scratch"}, {12, 12.1, "scratch"}}, GraphForm::Core, true},
      {"repeat bar-aligned", {{30.1, 30.5, "repeat"}}, GraphForm::Editor, false, true, bpm128},
      {"repeat nearest gap", {{0.1, 0.5, "mute"}, {0.7, 2.0, "repeat"}}},
      {"repeat not found", {{0.1, 1.0, "repeat"}, {1.1, 3.0, "mute"}}},
      {"custom sound", {{5, 5.6, "scratch"}, {9, 9.5, "scratch"}}, GraphForm::Editor, true, true, {}, 0.7},
      {"core reverse ending", {{5, 5.6, "reverse"}, {39.5, 39.9, "reverse"}}, GraphForm::Core},
      {"core legacy mix", {{5, 5.6, "beep"}, {7, 7.5, "lowpass"}, {9, 9.5, "scratch"}}, GraphForm::Core, true, false},
      {"core legacy mix without effects", {{5, 5.6, "mute"}}, GraphForm::Core, false, false},
      {"core repeat", {{1, 1.5, "mute"}, {30.1, 30.5, "repeat"}}, GraphForm::Core, false, true, bpm128},
  };
  GraphCase many{"150 mute windows", {}};
  for (int i = 1; i <= 150; ++i) many.words.push_back({0.25 * i, 0.25 * i + 0.02, "mute"});
  cases.push_back(many);
  return cases;
}

TEST_F(GraphRun, EveryKindOfGraphRunsAndKeepsTheSourceLength) {
  const size_t source_frames = testing::decode_f32(music()).size() / 2;
  for (const auto& c : graph_cases()) {
    SCOPED_TRACE(c.name);
    GraphOptions o;
    o.form = c.form;
    o.scratch_in_use = c.second_input;
    o.amix_has_normalize = c.normalize;
    auto g = build_filter_graph(c.words, {}, c.plan, o);
    std::string text = c.custom_volume >= 0 ? custom_sound_filter(g.text, c.custom_volume) : g.text;
    fs::path second = !c.second_input ? fs::path() : c.custom_volume >= 0 ? custom() : scratch();
    fs::path out = *dir_ / "out.wav";
    auto r = run(text, music(), second, out);
    ASSERT_TRUE(r.ok()) << r.err_text << "\n" << text;
    size_t frames = testing::decode_f32(out).size() / 2;
    EXPECT_NEAR(double(frames), double(source_frames), 2) << text;
  }
}

// Every replacement stream is delayed into place with silence from the song's start, so a
// render costs about words x song length: the first minute of this one alone takes minutes
// of CPU. FFmpeg here accepts and configures the whole graph and renders its first 10 s,
// which runs the replacement chains of every kind that start there.
TEST_F(GraphRun, ThousandMixedWordsThroughAScriptFile) {
  TempDir dir;
  fs::path long_music = dir / "long.wav";
  testing::make_music(long_music, 30);
  const char* actions[] = {"beep", "mute", "scratch", "white_noise", "repeat", "lowpass", "reverse", "", "repeat"};
  std::vector<ReducedWord> words;
  for (int i = 0; i < 1000; ++i) words.push_back({1 + 0.25 * i, 1 + 0.25 * i + 0.03, actions[i % 9]});
  std::vector<double> gains(words.size(), 0);
  for (size_t i = 0; i < gains.size(); i += 2) gains[i] = 0.8;
  auto plan = effects::new_repeat_plan(std::nullopt, 125, 252);
  for (auto form : {GraphForm::Editor, GraphForm::Core}) {
    GraphOptions o;
    o.form = form;
    o.scratch_in_use = true;
    auto g = build_filter_graph(words, gains, plan, o);
    ASSERT_GE(g.text.size(), kGraphScriptThreshold);
    auto r = run(g.text, long_music, scratch(), {}, {"-t", "10"});
    EXPECT_TRUE(r.ok()) << r.err_text;
  }
}

// Amplitude of the f Hz component of one channel over [from, to) seconds.
double tone_amplitude(const std::vector<float>& s, int channel, double from, double to, double f) {
  std::complex<double> acc = 0;
  size_t a = size_t(from * kRate), b = size_t(to * kRate);
  for (size_t n = a; n < b; ++n) acc += double(s[2 * n + channel]) * std::polar(1.0, -2 * M_PI * f * double(n) / kRate);
  return 2 * std::abs(acc) / double(b - a);
}

double rms(const std::vector<float>& s, int channel, double from, double to) {
  double sum = 0;
  size_t a = size_t(from * kRate), b = size_t(to * kRate);
  for (size_t n = a; n < b; ++n) sum += double(s[2 * n + channel]) * s[2 * n + channel];
  return std::sqrt(sum / double(b - a));
}

// Largest difference between out over [from, to) and src over the same span shifted by `shift`.
double max_diff(const std::vector<float>& out, const std::vector<float>& src, double from, double to,
                double shift = 0) {
  double worst = 0;
  size_t a = size_t(std::lround(from * kRate)), b = size_t(std::lround(to * kRate));
  long off = std::lround(shift * kRate);
  for (size_t n = a; n < b; ++n)
    for (int c = 0; c < 2; ++c) worst = std::max(worst, std::abs(double(out[2 * n + c]) - src[2 * (n + off) + c]));
  return worst;
}

TEST_F(GraphRun, WhatTheListenerHears) {
  // 120 BPM: a bar is exactly 88200 samples, so the donor lines up sample for sample.
  auto plan = effects::new_repeat_plan(std::nullopt, 120, 40);
  std::vector<ReducedWord> words{{5.0, 5.6, "beep"}, {10.0, 10.6, "mute"}, {15.0, 15.6, "beep"}, {30.1, 30.5, "repeat"}};
  std::vector<double> gains{0.5, 0, 0, 0};
  for (auto form : {GraphForm::Editor, GraphForm::Core}) {
    SCOPED_TRACE(form == GraphForm::Editor ? "editor" : "core");
    GraphOptions o;
    o.form = form;
    auto g = build_filter_graph(words, gains, plan, o);
    fs::path out = *dir_ / "heard.wav";
    auto r = run(g.text, music(), {}, out);
    ASSERT_TRUE(r.ok()) << r.err_text;
    auto got = testing::decode_f32(out);
    auto src = testing::decode_f32(music());
    ASSERT_EQ(got.size(), src.size());

    // Beeps: an 800 Hz tone on both channels at the planned level, the music gone.
    for (int ch = 0; ch < 2; ++ch) {
      EXPECT_NEAR(tone_amplitude(got, ch, 5.0, 5.5, 800), 0.125 * 0.5, 0.002);
      EXPECT_NEAR(rms(got, ch, 5.0, 5.5), 0.125 * 0.5 / std::sqrt(2.0), 0.002);
    }
    // Without a gain the beep stays mono (volume 0.9, no pan), and FFmpeg's mono-to-stereo
    // conversion in the mix puts it on each channel 3 dB lower.
    for (int ch = 0; ch < 2; ++ch)
      EXPECT_NEAR(tone_amplitude(got, ch, 15.0, 15.5, 800), 0.125 * 0.9 / std::sqrt(2.0), 0.002);
    // Mute: silence across the edit window (the word is 10.0-10.6).
    EXPECT_LT(max_diff(got, std::vector<float>(src.size(), 0), 9.9 + kFrameSlack, 10.7), 1e-6);
    // Repeat: the music one bar (2 s) earlier, sample for sample, inside the fades.
    EXPECT_LT(max_diff(got, src, 30.0 + kFrameSlack, 30.58, -2.0), 1e-5);
    // Everywhere else: the source unchanged.
    EXPECT_LT(max_diff(got, src, 0, 4.9), 1e-5);
    EXPECT_LT(max_diff(got, src, 5.7 + kFrameSlack, 9.9), 1e-5);
    EXPECT_LT(max_diff(got, src, 10.7 + kFrameSlack, 14.9), 1e-5);
    EXPECT_LT(max_diff(got, src, 15.7 + kFrameSlack, 30.0), 1e-5);
    EXPECT_LT(max_diff(got, src, 30.6 + kFrameSlack, 39.99), 1e-5);
  }
}

TEST_F(GraphRun, LegacyMixKeepsTheSourceLevelAndManyWindowsMuteExactly) {
  GraphOptions o;
  o.form = GraphForm::Core;
  o.amix_has_normalize = false;
  auto legacy = build_filter_graph({{5, 5.6, "beep"}, {7, 7.5, "white_noise"}}, {}, {}, o);
  fs::path out = *dir_ / "legacy.wav";
  ASSERT_TRUE(run(legacy.text, music(), {}, out).ok());
  auto got = testing::decode_f32(out);
  auto src = testing::decode_f32(music());
  EXPECT_LT(max_diff(got, src, 0, 4.9), 1e-5);
  EXPECT_LT(max_diff(got, src, 7.6 + kFrameSlack, 39.99), 1e-5);
  EXPECT_NEAR(tone_amplitude(got, 0, 5.0, 5.5, 800), 0.125 * 0.9 / std::sqrt(2.0), 0.002);

  // 150 windows (a nested expression): silent inside each, untouched between them.
  std::vector<ReducedWord> mutes;
  for (int i = 1; i <= 150; ++i) mutes.push_back({0.25 * i, 0.25 * i + 0.02, "mute"});
  GraphOptions e;
  ASSERT_TRUE(run(build_filter_graph(mutes, {}, {}, e).text, music(), {}, out).ok());
  got = testing::decode_f32(out);
  std::vector<float> zero(src.size(), 0);
  for (int i = 1; i <= 150; ++i) {
    double t = 0.25 * i;  // window t-0.1 .. t+0.12, the next one from t+0.15
    EXPECT_LT(max_diff(got, zero, t - 0.1 + kFrameSlack, t + 0.12), 1e-6) << t;
    EXPECT_LT(max_diff(got, src, t + 0.12 + kFrameSlack, t + 0.15), 1e-5) << t;
  }
}

}  // namespace
}  // namespace tessaro::render
