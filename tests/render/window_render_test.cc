// A window of an edit rendered on its own must hold, sample for sample, what the whole render
// of the same edit holds there: the same plan, the same layout, the same streams.
#include "render/window_render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "render/decode_cache.h"
#include "render/dsp.h"
#include "render/render_edit.h"
#include "support/test_support.h"

namespace tessaro::render {
namespace {

namespace fs = std::filesystem;
using effects::ReducedWord;

// Renders a short span of an edit on its own with render_window and compares it with the same span
// cut out of a render_edit of the whole song. The suite makes one song and one custom sound that
// both tests read, while each test has its own output and temporary folders and starts with the
// decodes forgotten. One test walks a table of edits and measures the largest difference; the
// other walks a table of spans that must be refused.
const FfmpegTool kFfmpeg{"/usr/bin/ffmpeg", nullptr};

class WindowRender : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    testing::make_music(*dir_ / "song.wav", 10);
    // A sound of its own: a buzzy 330 Hz tone shorter than the words, so it loops.
    testing::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=330:duration=0.15", "-af", "volume=0.5,acrusher=bits=4",
                     "-ac", "2", "-ar", "44100", (*dir_ / "sound.wav").string()});
  }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override { forget_decodes(); }
  void TearDown() override { forget_decodes(); }
  static fs::path path(const char* name) { return *dir_ / name; }

  static EffectPlanner planner() {
    auto p = EffectPlanner::core();
    p.log = nullptr;
    return p;
  }

  // The whole song rendered with the edit, unencoded.
  std::vector<float> full_render(const std::vector<ReducedWord>& words, bool custom, double volume) {
    RenderRequest req;
    req.source = path("song.wav");
    req.destination = out_ / "full.wav";
    req.format = "wav";
    req.words = words;
    req.temp_dir = temp_.path();
    if (custom) {
      req.sound = path("sound.wav");
      req.sound_volume = volume;
    }
    RenderHooks hooks;
    hooks.planner = planner();
    auto r = render_edit(Context::background(), kFfmpeg, req, hooks);
    // Not an ASSERT, which would need a function returning void. The error is read only on
    // failure, as a successful result holds none.
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return testing::decode_f32(out_ / "full.wav");
  }

  // Static because the suite's set-up and tear-down are static: one folder outlives the fixture
  // object that is made anew for each test.
  static inline testing::TempDir* dir_ = nullptr;
  testing::TempDir out_;
  testing::TempDir temp_;
};

TEST_F(WindowRender, MatchesTheWholeRenderOverItsSpan) {
  auto song = decode_audio(Context::background(), kFfmpeg, path("song.wav"), true, temp_.path());
  ASSERT_TRUE(song);
  struct Case {
    const char* name;
    std::vector<ReducedWord> words;
    double start, end;  // the window
    bool custom = false;
    double volume = 1;
  };
  // Each window reaches 2 s to either side of one word: 4.0 to 4.4 gives 2.0 to 6.4. The custom
  // sound lasts 0.15 s, so a word of 0.6 s needs it four times over.
  const std::vector<Case> cases = {
      {"beep", {{4.0, 4.4, "beep"}}, 2.0, 6.4},
      {"mute", {{4.0, 4.4, "mute"}}, 2.0, 6.4},
      {"reverse", {{4.0, 4.5, "reverse"}}, 2.0, 6.5},
      {"white noise", {{4.0, 4.4, "white_noise"}}, 2.0, 6.4},
      {"custom sound", {{4.0, 4.6, "scratch"}}, 2.0, 6.6, true, 0.6},
      {"custom sound, other volume", {{4.0, 4.6, "scratch"}}, 2.0, 6.6, true, 0.25},
      {"lowpass", {{4.0, 4.5, "lowpass"}}, 2.0, 6.5},
      {"repeat", {{5.0, 5.4, "repeat"}}, 3.0, 7.4},
      // Streams that began before the window sound as they do in the whole render.
      {"a reverse and a lowpass across the window's start",
       {{1.8, 2.3, "reverse"}, {2.2, 2.6, "lowpass"}, {4.0, 4.4, "beep"}},
       2.0,
       6.4},
      {"neighbours and a level-matched sound", {{3.0, 3.3, "beep"}, {4.0, 4.6, "scratch"}, {5.2, 5.5, "mute"}},
       2.0, 6.6, true, 0.8},
      {"cut at the song's end", {{9.0, 9.4, "beep"}}, 7.0, 11.4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto full = full_render(c.words, c.custom, c.volume);
    WindowRequest req;
    req.source = path("song.wav");
    req.words = c.words;
    req.start = c.start;
    req.end = c.end;
    if (c.custom) {
      auto sound = decode_played_sound(Context::background(), kFfmpeg, path("sound.wav"), temp_.path());
      ASSERT_TRUE(sound);
      req.sound = *sound;
      req.sound_volume = c.volume;
    }
    auto window = render_window(planner(), *song, req);
    ASSERT_TRUE(window) << window.error().text();
    EXPECT_EQ(window->begin, to_frames(c.start));
    // A window may ask for more than the song has and is then cut: 7.0 to 11.4 of the 10 s song
    // holds 3 s.
    const int64_t want_end = std::min(to_frames(c.end), song->samples->frames());
    ASSERT_EQ(static_cast<int64_t>(window->frames.size()), 2 * (want_end - window->begin));
    // Keeps the loop below inside full, whose highest index there is 2 * want_end - 1.
    ASSERT_LE(static_cast<size_t>(2 * want_end), full.size());
    // Two measures: worst is the distance to the whole render, edited the distance to the
    // untouched song. If both renders dropped the edit, worst would still be 0 and only edited
    // would show it.
    double worst = 0, edited = 0;
    std::vector<float> plain(window->frames.size());
    ASSERT_TRUE(song->samples->read(window->begin, plain.size() / 2, plain.data()));
    for (size_t i = 0; i < window->frames.size(); ++i) {
      // Samples are interleaved stereo, so frame begin sits at index 2 * begin of the whole
      // render.
      worst = std::max(worst, std::abs(double(window->frames[i]) - double(full[2 * window->begin + i])));
      edited = std::max(edited, std::abs(double(window->frames[i]) - double(plain[i])));
    }
    EXPECT_LE(worst, 1e-4);
    // The window carries the edit, not the song as it was.
    EXPECT_GT(edited, 0.01);
  }
}

TEST_F(WindowRender, RefusesSpansOutsideTheSongAndAMissingDecode) {
  auto song = decode_audio(Context::background(), kFfmpeg, path("song.wav"), false, temp_.path());
  ASSERT_TRUE(song);
  // Every ordered comparison with NaN is false, so neither start < 0 nor start >= end would catch
  // it.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    double start, end;
    const char* says;
  };
  // The length limit applies to the span as asked: 0 to 31 is refused although cutting it at the
  // song's end would leave only 10 s.
  const std::vector<Case> cases = {
      {"empty", 3, 3, "invalid preview span"},
      {"reversed", 4, 3, "invalid preview span"},
      {"before the song", -1, 2, "invalid preview span"},
      {"not a number", nan, 2, "invalid preview span"},
      {"after the end", 10.5, 12, "after the song's end"},
      {"too long", 0, 31, "longer than 30 s"},
  };
  for (const auto& c : cases) {
    WindowRequest req;
    req.source = path("song.wav");
    req.words = {{4.0, 4.4, "beep"}};
    req.start = c.start;
    req.end = c.end;
    auto r = render_window(planner(), *song, req);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().text().find(c.says), std::string::npos) << c.name << ": " << r.error().text();
  }
  // The span 1 to 2 is a valid one, so that the absent samples are what the refusal is about.
  Decoded none{nullptr, fail("not decoded")};
  WindowRequest req;
  req.start = 1;
  req.end = 2;
  EXPECT_FALSE(render_window(planner(), none, req));
}

}  // namespace
}  // namespace tessaro::render
