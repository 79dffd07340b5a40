// RenderPreview as the page calls it: a few seconds of the song with the edit rendered into a
// short WAV served by address, the word's effect in it and the song untouched around it, a new
// file for every play (so another volume is heard at once, and only the newest few are kept),
// and the refusals.
#include <gtest/gtest.h>

#include <cmath>

#include "app/app.h"
#include "app/custom_sounds.h"
#include "bridge/in_process.h"
#include "render/decode_cache.h"
#include "support/test_support.h"

namespace tessaro::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSoundId = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

struct WordPreviews : ::testing::Test {
  testing::TempDir home;
  testing::ScopedEnv h{"HOME", home.path().string()};
  testing::ScopedEnv c{"XDG_CONFIG_HOME", (home / "config").string()};
  testing::ScopedEnv k{"XDG_CACHE_HOME", (home / "cache").string()};
  App app;
  bridge::MethodTable table;
  std::shared_ptr<bridge::InProcessBridge> bridge;
  fs::path song = home / "song.wav";

  void SetUp() override {
    render::forget_decodes();
    app.bind(table);
    bridge = std::make_shared<bridge::InProcessBridge>(table);
    app.attach_shell(bridge);
    app.media()->set_base("/bridge/media/");
    testing::make_music(song, 8);
  }
  void TearDown() override { render::forget_decodes(); }

  static json word(const char* text, double start, double end, const char* action) {
    return {{"word", text}, {"start", start}, {"end", end}, {"confidence", 0.9}, {"action", action}, {"needsReview", false}};
  }
  bridge::CallOutcome preview(const json& words, const std::string& sound, double volume, double start, double end,
                              const fs::path& path = {}) {
    return bridge->call("main.App.RenderPreview",
                        json::array({(path.empty() ? song : path).string(), words, sound, volume, start, end}));
  }
  // The file behind a preview's address, as mono floats.
  std::vector<float> heard(const json& result) {
    const std::string url = result["url"].get<std::string>();
    EXPECT_TRUE(url.starts_with("/bridge/media/")) << url;
    auto file = app.media()->resolve(url.substr(std::string("/bridge/media/").size()));
    if (!file) {
      ADD_FAILURE() << "no file behind " << url;
      return {};
    }
    return testing::decode_f32(*file, 44100, 1);
  }
};

double rms(const std::vector<float>& x, double from, double to) {
  double sum = 0;
  const size_t a = static_cast<size_t>(from * 44100), b = static_cast<size_t>(to * 44100);
  for (size_t i = a; i < b && i < x.size(); ++i) sum += double(x[i]) * x[i];
  return std::sqrt(sum / double(b - a));
}

// The strength of one frequency over [from, to) seconds (Goertzel), per frame.
double tone(const std::vector<float>& x, double hz, double from, double to) {
  const double k = 2 * std::cos(2 * M_PI * hz / 44100);
  double s1 = 0, s2 = 0;
  const size_t a = static_cast<size_t>(from * 44100), b = static_cast<size_t>(to * 44100);
  for (size_t i = a; i < b && i < x.size(); ++i) {
    const double s = x[i] + k * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return std::sqrt(s1 * s1 + s2 * s2 - k * s1 * s2) / double(b - a);
}

TEST_F(WordPreviews, TheWordsSurroundingsWithItsEffectAndEveryPlayAFreshFile) {
  const json words = json::array({word("darn", 4.0, 4.4, "beep"), word("heck", 6.0, 6.5, "instrumental")});
  auto beep = preview(words, "", 1, 2.0, 6.4);
  ASSERT_TRUE(beep.ok()) << beep.error;
  EXPECT_NEAR(beep.result["start"].get<double>(), 2.0, 1e-4);
  EXPECT_NEAR(beep.result["end"].get<double>(), 6.4, 1e-4);
  EXPECT_EQ(beep.result["instrumentalMuted"], 1);
  const auto with_beep = heard(beep.result);
  ASSERT_NEAR(double(with_beep.size()) / 44100, 4.4, 0.01);
  const auto plain = testing::decode_f32(song, 44100, 1);
  std::vector<float> original(plain.begin() + 2 * 44100, plain.begin() + static_cast<long>(6.4 * 44100));
  // The beep (800 Hz) where the word is; the song as it was two seconds before it.
  EXPECT_GT(tone(with_beep, 800, 2.05, 2.35), 20 * tone(original, 800, 2.05, 2.35));
  EXPECT_NEAR(rms(with_beep, 0.2, 1.5), rms(original, 0.2, 1.5), 1e-3);
  // The instrumental word (6.0–6.5 s) is heard muted from its start.
  EXPECT_LT(rms(with_beep, 4.02, 4.4), 1e-3);

  // A sound of the user's own at two volumes: each play renders anew, at its own level.
  auto sound = custom_sound_path(kSoundId);
  ASSERT_TRUE(sound);
  testing::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=523:duration=1", "-ac", "2", "-ar", "44100", sound->string()});
  const json scratch = json::array({word("darn", 4.0, 4.6, "scratch")});
  auto loud = preview(scratch, kSoundId, 0.9, 2.0, 6.6);
  auto soft = preview(scratch, kSoundId, 0.3, 2.0, 6.6);
  ASSERT_TRUE(loud.ok() && soft.ok()) << loud.error << soft.error;
  EXPECT_NE(loud.result["url"], soft.result["url"]);
  const double ratio = rms(heard(loud.result), 2.1, 2.5) / rms(heard(soft.result), 2.1, 2.5);
  EXPECT_NEAR(ratio, 3.0, 0.1);

  // Only the newest previews stay: the first one's address no longer serves a file.
  auto first = beep.result["url"].get<std::string>();
  ASSERT_TRUE(preview(words, "", 1, 1.0, 3.0).ok());
  EXPECT_EQ(app.media()->resolve(first.substr(first.rfind('/') + 1)), std::nullopt);
}

TEST_F(WordPreviews, Refusals) {
  const json words = json::array({word("darn", 4.0, 4.4, "beep")});
  const json scratch = json::array({word("darn", 4.0, 4.4, "scratch")});
  fs::create_directories(home / "folder.wav");
  struct Case {
    const char* name;
    bridge::CallOutcome outcome;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no song", preview(words, "", 1, 2, 6, home / "missing.wav"),
       "error accessing file: stat " + (home / "missing.wav").string() + ": no such file or directory"},
      {"a folder", preview(words, "", 1, 2, 6, home / "folder.wav"),
       "error accessing file: " + (home / "folder.wav").string() + " is not a regular file"},
      {"an empty span", preview(words, "", 1, 3, 3), "invalid preview span 3.000-3.000 s"},
      {"before the song", preview(words, "", 1, -1, 2), "invalid preview span -1.000-2.000 s"},
      {"after its end", preview(words, "", 1, 9, 12), "preview span starts at 9.000 s, after the song's end at 8.000 s"},
      {"too long", preview(words, "", 1, 0, 40), "preview span of 40.0 s is longer than 30 s"},
      {"a sound removed", preview(scratch, kSoundId, 0.5, 2, 6), "replacement sound is missing; import it again"},
      {"a volume out of range", preview(scratch, kSoundId, 1.5, 2, 6), "sound volume must be between 0 and 1"},
      {"not a sound", preview(scratch, "nope", 0.5, 2, 6), "invalid sound ID"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.outcome.error, c.error) << c.name;
  app.media()->set_base("");
  EXPECT_EQ(preview(words, "", 1, 2, 6).error, "audio files are not served here");
}

}  // namespace
}  // namespace tessaro::app
