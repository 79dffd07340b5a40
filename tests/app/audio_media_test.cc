// The song as the page gets it: its address (only for a readable regular file, the same one
// each time) and its waveform's peaks from the render engine's decode, which the next export
// then finds kept, and which a kept decode spares.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/app.h"
#include "bridge/in_process.h"
#include "render/decode_cache.h"
#include "support/test_support.h"

namespace tessaro::app {
namespace {

namespace fs = std::filesystem;

struct AudioMedia : ::testing::Test {
  testing::TempDir home;
  testing::ScopedEnv h{"HOME", home.path().string()};
  testing::ScopedEnv c{"XDG_CONFIG_HOME", (home / "config").string()};
  testing::ScopedEnv k{"XDG_CACHE_HOME", (home / "cache").string()};
  App app;
  bridge::MethodTable table;
  std::shared_ptr<bridge::InProcessBridge> bridge;

  void SetUp() override {
    render::forget_decodes();
    app.bind(table);
    bridge = std::make_shared<bridge::InProcessBridge>(table);
    app.attach_shell(bridge);
  }
  void TearDown() override { render::forget_decodes(); }
};

TEST_F(AudioMedia, AnAddressForEachReadableFileAndClearRefusals) {
  auto song = home / "song.mp3";
  testing::write_text(song, "ID3 not really");
  auto url = [&](const fs::path& p) { return bridge->call("main.App.GetAudioURL", json::array({p.string()})); };
  auto first = url(song);
  EXPECT_EQ(first.error, "audio files are not served here") << "no shell serves them yet";

  app.media()->set_base("app://localhost/media/");
  first = url(song);
  ASSERT_TRUE(first.ok()) << first.error;
  const std::string address = first.result.get<std::string>();
  ASSERT_TRUE(address.starts_with("app://localhost/media/"));
  const std::string handle = address.substr(std::string("app://localhost/media/").size());
  EXPECT_EQ(handle.size(), 32u);
  EXPECT_EQ(handle.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(app.media()->resolve(handle), song);
  // Another spelling of the same file keeps the address; another file gets its own.
  fs::create_directories(home / "sub");
  EXPECT_EQ(url(home / "sub/../song.mp3").result, address);
  fs::create_symlink(song, home / "sub/alias.mp3");
  EXPECT_EQ(url(home / "sub/alias.mp3").result, address);
  // ".." after a link to a folder leaves the folder the link names, as the system reads it.
  fs::create_directories(home / "deep/er");
  testing::write_text(home / "deep/song.mp3", "another");
  fs::create_directory_symlink(home / "deep/er", home / "link");
  std::string via_link = url(home / "link/../song.mp3").result.get<std::string>();
  EXPECT_EQ(app.media()->resolve(via_link.substr(via_link.rfind('/') + 1)), home / "deep/song.mp3");
  testing::write_text(home / "other.mp3", "x");
  EXPECT_NE(url(home / "other.mp3").result, address);
  EXPECT_EQ(app.media()->resolve("0123456789abcdef0123456789abcdef"), std::nullopt);
  EXPECT_EQ(app.media()->resolve(song.string()), std::nullopt);

  fs::create_directories(home / "folder.mp3");
  ASSERT_EQ(::mkfifo((home / "pipe.mp3").c_str(), 0600), 0);
  struct Case {
    fs::path path;
    std::string error;
  } cases[] = {
      {home / "missing.mp3", "error accessing file: stat " + (home / "missing.mp3").string() + ": no such file or directory"},
      {home / "folder.mp3", "error accessing file: " + (home / "folder.mp3").string() + " is a folder"},
      {home / "pipe.mp3", "error accessing file: " + (home / "pipe.mp3").string() + " is not a regular file"},
      {"/dev/null", "error accessing file: /dev/null is not a regular file"},
      {"", "error accessing file: empty path"},
  };
  for (const auto& c : cases) EXPECT_EQ(url(c.path).error, c.error) << c.path;
}

TEST_F(AudioMedia, PeaksComeFromTheKeptDecodeOrOneTheExportThenKeeps) {
  // Every FFmpeg run is logged: "decode" for a song's decode, "encode" for an encoder.
  auto bin = home / "bin";
  fs::create_directories(bin);
  auto log = home / "runs";
  testing::write_text(bin / "ffmpeg",
                      "#!/bin/sh\ncase \"$*\" in *pipe:0*) echo encode;; *-version*) ;; *) echo decode;; esac >> '" +
                          log.string() + "'\nexec /usr/bin/ffmpeg \"$@\"\n",
                      0755);
  app.tools.search_path = bin.string();
  auto runs = [&] {
    std::string text = fs::exists(log) ? testing::read_text(log) : "";
    fs::remove(log);
    return text;
  };
  auto song = home / "song.wav";
  testing::ffmpeg({"-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*440*t)*lt(t\\,1)|0.5*sin(2*PI*440*t)*lt(t\\,1):s=44100:d=3",
                   song.string()});
  auto peaks = [&](int per_second) {
    return bridge->call("main.App.GetWaveformPeaks", json::array({song.string(), per_second}));
  };

  auto first = peaks(4);
  ASSERT_TRUE(first.ok()) << first.error;
  EXPECT_EQ(runs(), "decode\n");
  EXPECT_EQ(first.result["perSecond"], 4);
  EXPECT_NEAR(first.result["duration"].get<double>(), 3.0, 0.001);
  ASSERT_EQ(first.result["channels"].size(), 2u);
  ASSERT_EQ(first.result["channels"][0].size(), 12u);
  for (size_t i = 0; i < 12; ++i)
    for (int ch = 0; ch < 2; ++ch) EXPECT_NEAR(first.result["channels"][ch][i].get<double>(), i < 4 ? 0.5 : 0.0, 0.01) << i;

  // Asked again, at another density: the kept decode, no FFmpeg.
  auto again = peaks(2);
  ASSERT_TRUE(again.ok()) << again.error;
  EXPECT_EQ(runs(), "");
  EXPECT_EQ(again.result["channels"][0].size(), 6u);

  // The export finds the song decoded: only its encoder runs.
  json words = json::array({{{"word", "w"}, {"start", 1.2}, {"end", 1.5}, {"confidence", 1}, {"action", "mute"}}});
  auto out = bridge->call("main.App.ProcessAudio", json::array({song.string(), (home / "out.mp3").string(), words, "mp3"}));
  ASSERT_TRUE(out.ok()) << out.error;
  EXPECT_EQ(runs(), "encode\n");

  // A song changed since is decoded again; a cancelled call ends with the context's error.
  fs::last_write_time(song, fs::last_write_time(song) + std::chrono::seconds(1));
  auto cancelled = Context::with_cancel(Context::background());
  cancelled->cancel();
  auto none = app.GetWaveformPeaks(cancelled, song.string(), 10);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "context canceled");
  ASSERT_TRUE(peaks(10).ok());
  EXPECT_EQ(runs(), "decode\n");

  auto gone = bridge->call("main.App.GetWaveformPeaks", json::array({(home / "gone.wav").string(), 10}));
  EXPECT_EQ(gone.error, "error accessing file: stat " + (home / "gone.wav").string() + ": no such file or directory");
}

}  // namespace
}  // namespace tessaro::app
