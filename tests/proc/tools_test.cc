/*
 * Checks how ToolRunner finds and launches ffmpeg and ffprobe, how App reports ffmpeg's status,
 * and how embedded effect sounds are unpacked to disk. The editor runner prefers a copy beside the
 * executable and turns to the search path if that copy cannot start; the core runner consults
 * FFMPEG_PATH first for ffmpeg. Small shell scripts play the tools, and temporary folders replace
 * the executable's folder, HOME and the cache, so results depend little on the machine. Some tests
 * do need ffmpeg and ffprobe in /usr/bin.
 */
#include "proc/tools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/app.h"
#include "render/effect_sounds.h"
#include "support/test_support.h"

namespace tessaro::proc {
namespace {

using testing::TempDir;
using testing::write_text;

// A folder standing for "beside the executable" and a folder standing for PATH.
struct Tools {
  TempDir exe, path;
  ToolRunner runner;
  std::vector<std::string> logged;
  Tools() {
    // The factory assigns a whole new runner, so the folders and the log callback have to be set
    // after it.
    runner = ToolRunner::editor(LogFn());
    runner.exe_dir = exe.path();
    runner.search_path = path.path().string();
    // The callback keeps this pointer, so a Tools object must stay where it was built; a copy
    // would still log into the original.
    runner.log = [this](std::string_view l) { logged.emplace_back(l); };
  }
  // Mode 0755 matters: without the execute bit the script could not be launched.
  void shipped(const std::string& body) { write_text(exe / "ffmpeg", body, 0755); }
  void system(const std::string& body) { write_text(path / "ffmpeg", body, 0755); }
  // Matches the start of a line only, because some messages end with a temporary path that differs
  // between runs.
  bool logged_line(const std::string& prefix) const {
    for (auto& l : logged)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
};

TEST(EditorTools, ShippedCopyWinsOverPath) {
  Tools t;
  t.shipped("#!/bin/sh\necho shipped \"$@\"\n");
  t.system("#!/bin/sh\necho system\n");
  auto r = t.runner.run_with_fallback(Context::background(), "ffmpeg", {"-version"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.out, "shipped -version\n");
  EXPECT_TRUE(t.logged_line("[tool] resolved ffmpeg to bundled path "));
  EXPECT_TRUE(t.logged_line("[tool] command completed: ffmpeg"));
}

TEST(EditorTools, ShippedCopyThatCannotStartIsRetriedOnPath) {
  Tools t;
  // The literal is split after \x7f because the following E is also a hex digit and would be read
  // as part of the escape. The length is 1 + 14 = 15 bytes.
  t.shipped(std::string("\x7f" "ELF-not-really", 15));  // exec format error
  t.system("#!/bin/sh\necho system \"$@\"\n");
  auto r = t.runner.run_with_fallback(Context::background(), "ffmpeg", {"-i", "x"});
  ASSERT_TRUE(r.ok()) << r.error->text();
  EXPECT_EQ(r.out, "system -i x\n");
  EXPECT_TRUE(t.logged_line("[tool] bundled ffmpeg failed to launch from "));
}

TEST(EditorTools, ShippedCopyThatFailsOnTheInputIsNotRetried) {
  Tools t;
  // This copy does start and then rejects its input. A nonzero exit is the tool's answer, so it
  // must reach the caller unchanged instead of being replaced by the other copy's result.
  t.shipped("#!/bin/sh\necho 'Invalid data found when processing input' >&2\nexit 1\n");
  t.system("#!/bin/sh\necho system\n");
  auto r = t.runner.run_with_fallback(Context::background(), "ffmpeg", {"-i", "bad.mp3"});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "exit status 1");
  EXPECT_EQ(r.err_text, "Invalid data found when processing input\n");
  EXPECT_FALSE(t.logged_line("[tool] bundled ffmpeg failed to launch"));
}

TEST(EditorTools, NeitherCopyGivesTheInstallHint) {
  Tools t;
  // Neither folder has had a file written to it, so both lookups come up empty.
  auto r = t.runner.resolve("ffprobe");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "ffprobe not found. Please reinstall the app (bundled ffprobe missing) or install it "
            "systematically:\nsudo apt install ffmpeg");
  EXPECT_TRUE(t.logged_line("[tool] resolve failed: ffprobe not found."));
}

TEST(CoreTools, FfmpegPathThenPathThenFixedFolders) {
  TempDir dir;
  write_text(dir / "my-ffmpeg", "#!/bin/sh\n", 0755);
  ToolRunner core = ToolRunner::core();
  // This folder is not created, so the search path offers nothing and FFMPEG_PATH has to supply
  // the answer.
  core.search_path = (dir / "empty-path").string();
  {
    // The blanks around the value check that it is trimmed before use.
    testing::ScopedEnv env("FFMPEG_PATH", "  " + (dir / "my-ffmpeg").string() + " ");
    EXPECT_EQ(core.resolve("ffmpeg").value(), dir / "my-ffmpeg");
    // FFMPEG_PATH names ffmpeg only; a folder there is ignored.
    testing::ScopedEnv folder("FFMPEG_PATH", dir.path().string());
    auto r = core.resolve("ffmpeg");
    // Whether the fixed folders hold an ffmpeg depends on the machine. Either outcome is accepted,
    // and the message is checked only when none is found.
    if (!r) {
      EXPECT_EQ(r.error().text(), "ffmpeg not found. Please install it: sudo apt install ffmpeg");
    }
  }
  core.search_path = "/usr/bin";
  EXPECT_EQ(core.resolve("ffprobe").value(), "/usr/bin/ffprobe");
}

TEST(FfmpegStatus, ReportsTheRealFfmpegAndMissingOrBrokenOnes) {
  TempDir home;
  // Set before App is constructed, so the test does not depend on the user's own home folder.
  testing::ScopedEnv h("HOME", home.path().string());
  app::App app;
  app.tools.exe_dir = home / "no-shipped-copy";
  app.tools.search_path = "/usr/bin";
  auto found = app.FfmpegStatus();
  EXPECT_EQ(found["found"], true);
  EXPECT_EQ(found["path"], "/usr/bin/ffmpeg");
  EXPECT_TRUE(found["version"].get<std::string>().starts_with("5.")) << found["version"];
  EXPECT_EQ(found["error"], "");

  app.tools.search_path = (home / "nowhere").string();
  auto missing = app.FfmpegStatus();
  EXPECT_EQ(missing["found"], false);
  EXPECT_NE(missing["error"].get<std::string>().find("ffmpeg not found"), std::string::npos);

  TempDir bin;
  // The file exists and runs but gives no version, so the status is found with an empty version.
  write_text(bin / "ffmpeg", "#!/bin/sh\nexit 1\n", 0755);
  app.tools.search_path = bin.path().string();
  auto broken = app.FfmpegStatus();
  EXPECT_EQ(broken["found"], true);
  EXPECT_EQ(broken["version"], "");
}

TEST(EffectSounds, ExtractionWritesOnceAndNeverOverwrites) {
  TempDir cache;
  testing::ScopedEnv env("XDG_CACHE_HOME", cache.path().string());
  auto p = render::ensure_embedded_effect_audio_on_disk("scratch.mp3");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(*p, cache / "quillet-editor" / "assets" / "scratch.mp3");
  EXPECT_GT(std::filesystem::file_size(*p), 1000u);
  // Marks the extracted file, so a second call that wrote it again would be noticed.
  write_text(*p, "changed");
  EXPECT_EQ(render::ensure_embedded_effect_audio_on_disk("scratch.mp3").value(), *p);
  EXPECT_EQ(testing::read_text(*p), "changed");
  auto missing = render::ensure_embedded_effect_audio_on_disk("nope.mp3");
  ASSERT_FALSE(missing);
}

TEST(EffectSounds, ConcurrentFirstExtractionsYieldOneWholeFile) {
  TempDir cache;
  testing::ScopedEnv env("XDG_CACHE_HOME", cache.path().string());
  std::vector<std::thread> threads;
  // Eight threads add to this counter at once, so it has to be atomic.
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] { ok += render::ensure_embedded_effect_audio_on_disk("radio_tuner.mp3").has_value(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  auto dir = cache / "quillet-editor" / "assets";
  // One directory entry means the racing writers left no temporary files behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
  auto size = std::filesystem::file_size(dir / "radio_tuner.mp3");
  // The size must equal that of the source asset, which would reveal a partly written file.
  EXPECT_EQ(size, std::filesystem::file_size(testing::source_dir() / "assets" / "radio_tuner.mp3"));
}

TEST(EffectSounds, CoreScratchLivesUnderHomeAndPlays) {
  TempDir home;
  testing::ScopedEnv env("HOME", home.path().string());
  auto p = render::ensure_scratch_asset();
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, home / ".tessaro" / "assets" / "scratch.mp3");
  // The embedded sound is a real, decodable clip.
  auto samples = testing::decode_f32(*p);
  // decode_f32 returns interleaved stereo, so 44100 values are half a second of sound at 44.1 kHz.
  EXPECT_GT(samples.size(), 44100u);
}

}  // namespace
}  // namespace tessaro::proc
