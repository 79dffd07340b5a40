/*
 * Drives the custom sound library through App: a scripted desktop answers the file dialog, FFmpeg
 * converts the chosen clip, and the tests then look at the library folder on disk. A sound is
 * stored as two files, `<id>.wav` and `<id>.json`, with the SHA-256 of the source clip in hex as
 * its id. Importing, listing, playing back and deleting all work on that pair, so the tests also
 * break it on purpose, leaving out one half or blocking the write of the other.
 */
#include "app/custom_sounds.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/app.h"
#include "base/crypto.h"
#include "base/file.h"
#include "support/test_support.h"

namespace tessaro::app {
namespace {

namespace fs = std::filesystem;

// Gives the preset answer to whatever dialog is opened; an empty list counts as a cancelled one.
struct ScriptedDesktop : Desktop {
  std::vector<std::string> answer;
  Result<std::vector<std::string>> choose(const DialogRequest&) override { return answer; }
};

struct Sounds : ::testing::Test {
  testing::TempDir home;
  // Declaration order matters: the scratch folder must exist before the variables name it, and
  // both are set before App is constructed.
  testing::ScopedEnv h{"HOME", home.path().string()};
  testing::ScopedEnv c{"XDG_CONFIG_HOME", (home / "config").string()};
  App app;
  std::shared_ptr<ScriptedDesktop> desktop = std::make_shared<ScriptedDesktop>();
  fs::path dir = home / "config" / "TessaroEditor" / "sounds";
  void SetUp() override {
    app.attach_desktop(desktop);
    app.tools.search_path = "/usr/bin";
  }
  // Goes through the dialog path as a user would. A failed or cancelled import yields an empty
  // CustomSound, so the caller carries on and its own checks fail as well.
  CustomSound import(const fs::path& source) {
    desktop->answer = {source.string()};
    auto r = app.ImportCustomSound();
    EXPECT_TRUE(r) << r.error().text();
    return r && *r ? **r : CustomSound{};
  }
};

TEST_F(Sounds, ImportKeepsTenSecondsAsUniformWav) {
  auto clip = home / "long clip.flac";
  testing::make_music(clip, 30);
  auto sound = import(clip);
  EXPECT_EQ(sound.name, "long clip");
  // The id hashes the bytes of the source file, not those of the converted WAV.
  EXPECT_EQ(sound.id, hex_encode(sha256(testing::read_text(clip))));
  auto wav = dir / (sound.id + ".wav");
  ASSERT_TRUE(fs::exists(wav));
  // 10 s of 16-bit stereo at 44.1 kHz plus a header.
  auto size = fs::file_size(wav);
  // That is 1,764,000 bytes; the full 30 s would be 5,292,000. The slack of 1000 leaves room for
  // the header.
  EXPECT_NEAR(static_cast<double>(size), 10 * 44100 * 4, 1000);
  EXPECT_EQ(file_mode(dir).value(), 0700u);
  EXPECT_EQ(file_mode(dir / (sound.id + ".json")).value(), 0600u);
  auto listed = app.ListCustomSounds().value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, sound.id);
  // Base64 of "RIFF" starts with UklGR; a sixth character would already depend on the byte after
  // it.
  EXPECT_TRUE(app.GetCustomSoundAudio(sound.id).value().starts_with("data:audio/wav;base64,UklGR"));
}

TEST_F(Sounds, SameSourceTwiceKeepsOneWavAndTheLaterName) {
  auto a = home / "first.wav";
  testing::make_music(a, 1);
  auto first = import(a);
  // The copy has the same bytes and so the same id; just the name, taken from the file's stem,
  // differs.
  fs::copy_file(a, home / "second.wav");
  auto second = import(home / "second.wav");
  EXPECT_EQ(first.id, second.id);
  auto listed = app.ListCustomSounds().value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "second");
  int files = 0;
  for (auto& e : fs::directory_iterator(dir)) files += e.path().extension() == ".wav";
  EXPECT_EQ(files, 1);
}

TEST_F(Sounds, RefusalsWithTheirTexts) {
  desktop->answer = {};
  EXPECT_FALSE(app.ImportCustomSound().value().has_value());  // cancelled
  // A folder is refused with the same text as a clip that is too big.
  desktop->answer = {home.path().string()};
  EXPECT_EQ(app.ImportCustomSound().error().text(), "choose an audio clip smaller than 20 MB");
  testing::write_text(home / "noise.mp3", "definitely not audio");
  desktop->answer = {(home / "noise.mp3").string()};
  EXPECT_EQ(app.ImportCustomSound().error().text(),
            "could not import this clip; check that it contains playable audio and FFmpeg is installed");
  // A valid WAV without samples: FFmpeg converts it to a header-only file.
  std::string header("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\x02\0\x44\xac\0\0\x10\xb1\x02\0\x04\0\x10\0data\0\0\0\0", 44);
  // The explicit length of 44 keeps the NUL bytes in the header; without it the string would end
  // at the first one.
  testing::write_text(home / "empty.wav", header);
  desktop->answer = {(home / "empty.wav").string()};
  auto empty = app.ImportCustomSound();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "this clip contains no audio");
  for (auto& e : fs::directory_iterator(dir)) EXPECT_FALSE(e.path().filename().string().starts_with("import-"));
  App bare;
  EXPECT_EQ(bare.ImportCustomSound().error().text(), "app instance not initialized");
  // Too short, one character short, 64 characters that are not hex, and a path of exactly 64 (3 +
  // 61) that a length check alone would let through.
  for (const std::string& bad : std::vector<std::string>{"abc", std::string(63, 'a'), std::string(64, 'g'), "../" + std::string(61, 'a')}) {
    EXPECT_EQ(app.DeleteCustomSound(bad).error().text(), "invalid sound ID") << bad;
    EXPECT_EQ(app.GetCustomSoundAudio(bad).error().text(), "invalid sound ID");
  }
}

TEST_F(Sounds, ListingSkipsOrphansAndBrokenDescriptionsAndSortsByBytes) {
  fs::create_directories(dir);
  // Writes either half of a sound or both, so that orphans can be made.
  auto put = [&](const std::string& id, const std::string& name, bool wav, bool desc) {
    if (wav) testing::write_text(dir / (id + ".wav"), "RIFF");
    if (desc) testing::write_text(dir / (id + ".json"), json{{"id", id}, {"name", name}}.dump());
  };
  std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), d(64, 'd'), upper(64, 'E');
  put(a, "beta", true, true);
  put(b, "Alpha", true, true);
  put(c, "orphan wav", true, false);
  put(d, "orphan json", false, true);
  put(upper, "Upper", true, true);
  testing::write_text(dir / "broken.json", "{not json");
  auto listed = app.ListCustomSounds().value();
  // Left out are c (no description), d (no WAV) and broken.json, which does not parse.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].name, "Alpha");
  // By bytes 'U' (0x55) sorts before 'b' (0x62); an order that ignores case would put "beta"
  // second.
  EXPECT_EQ(listed[1].name, "Upper");
  EXPECT_EQ(listed[2].name, "beta");
  EXPECT_EQ(custom_sound_path(upper).value(), dir / (upper + ".wav"));
  EXPECT_TRUE(app.DeleteCustomSound(upper));
  EXPECT_FALSE(fs::exists(dir / (upper + ".wav")));
  EXPECT_TRUE(app.DeleteCustomSound(upper));  // already gone: still fine
}

// A clip whose file name is not UTF-8 imports whole, under a readable name; an import whose
// description cannot be written leaves the library as it was, with no WAV behind.
TEST_F(Sounds, ImportIsAllOrNothingAndTakesAnyFileName) {
  auto clip = home / "caf\xE9 clip.wav";
  testing::make_music(clip, 1);
  std::string id = hex_encode(sha256(testing::read_text(clip)));
  // Sorted because a directory iterator gives its entries in no set order.
  auto entries = [&] {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  // A folder where the description goes: the one write that can fail after the WAV is made.
  fs::create_directories(dir / (id + ".json"));
  desktop->answer = {clip.string()};
  auto failed = app.ImportCustomSound();
  ASSERT_FALSE(failed);
  // What remains is the blocking folder itself; the WAV made before the failed write is gone.
  EXPECT_EQ(entries(), std::vector<std::string>{id + ".json"});
  fs::remove(dir / (id + ".json"));

  auto sound = import(clip);
  // The lone byte E9 is not valid UTF-8 and becomes U+FFFD, whose three bytes are EF BF BD.
  EXPECT_EQ(sound.name, "caf\xEF\xBF\xBD clip");
  EXPECT_EQ(entries(), (std::vector<std::string>{id + ".json", id + ".wav"}));
  auto listed = app.ListCustomSounds().value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, sound.name);
}

}  // namespace
}  // namespace tessaro::app
