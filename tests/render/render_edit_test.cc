// Whole renders through the real FFmpeg: mute accuracy before and after encoding, renders
// with many words, and the faults that must leave nothing behind.
#include "render/render_edit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include <unistd.h>

#include "base/text.h"
#include "render/decode_cache.h"
#include "render/edit_layout.h"
#include "render/sample_file.h"
#include "render/decode.h"
#include "support/test_support.h"

namespace tessaro::render {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const FfmpegTool kFfmpeg{"/usr/bin/ffmpeg", nullptr};

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Children of this process still alive (a killed child must also have been waited for).
int child_processes() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    auto stat = e.path() / "stat";
    std::string text;
    if (FILE* f = std::fopen(stat.c_str(), "r")) {
      char buf[512];
      size_t k = std::fread(buf, 1, sizeof buf - 1, f);
      std::fclose(f);
      text.assign(buf, k);
    }
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid()) ++n;
  }
  return n;
}

class Renders : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    testing::make_music(*dir_ / "song.wav", 8);
    testing::ffmpeg({"-i", (*dir_ / "song.wav").string(), "-c:a", "libmp3lame", "-b:a", "320k",
                     (*dir_ / "song.mp3").string()});
  }
  static void TearDownTestSuite() { delete dir_; }
  // Every render here decodes its song, unless a test asks for the kept one.
  void SetUp() override { forget_decodes(); }
  void TearDown() override { forget_decodes(); }
  static fs::path path(const char* name) { return *dir_ / name; }

  struct Run {
    Result<> result;
    std::vector<std::optional<double>> rendering;
    int finishing = 0;
    std::string printed;
  };
  Run render(const fs::path& source, const fs::path& out, std::vector<effects::ReducedWord> words,
             const Ctx& ctx = Context::background(), const std::string& format = "mp3",
             const FfmpegTool& tool = kFfmpeg) {
    Run run;
    RenderRequest req;
    req.source = source;
    req.destination = out;
    req.format = format;
    req.words = std::move(words);
    req.temp_dir = temp_.path();
    RenderHooks hooks;
    hooks.planner = EffectPlanner::core();
    hooks.planner.log = nullptr;
    hooks.on_rendering = [&](std::optional<double> f) { run.rendering.push_back(f); };
    hooks.on_finishing = [&] { ++run.finishing; };
    hooks.print = [&](std::string_view s) { run.printed += s; };
    run.result = render_edit(ctx, tool, req, hooks);
    return run;
  }

  static inline TempDir* dir_ = nullptr;
  TempDir out_;
  TempDir temp_;  // the render's own temporary folder: must end empty
};

TEST_F(Renders, MuteIsSampleAccurateBeforeAndAfterEncoding) {
  // A word from 3.0 to 3.5 s: window 2.9 to 3.6.
  auto song = decode_audio(Context::background(), kFfmpeg, path("song.wav"), false, temp_.path());
  ASSERT_TRUE(song);
  Timeline t(*song->samples);
  EditLayout layout;
  layout.words = {{3.0, 3.5, "mute"}};
  lay_out_edits(t, *song->samples, layout);
  const auto frames = static_cast<size_t>(song->samples->frames());
  std::vector<float> out(2 * frames), src(2 * frames);
  for (size_t at = 0; at < frames; at += kBlockFrames) {
    size_t n = std::min(kBlockFrames, frames - at);
    ASSERT_TRUE(t.render(static_cast<int64_t>(at), n, out.data() + 2 * at));
  }
  ASSERT_TRUE(song->samples->read(0, frames, src.data()));
  const size_t w0 = 2.9 * 44100, w1 = 3.6 * 44100, five_ms = 220;
  for (size_t i = 0; i < frames; ++i) {
    if (i < w0 || i >= w1) {
      ASSERT_EQ(out[2 * i], src[2 * i]) << "untouched outside, frame " << i;
      ASSERT_EQ(out[2 * i + 1], src[2 * i + 1]) << "frame " << i;
    } else if (i >= w0 + five_ms && i < w1 - five_ms) {
      ASSERT_EQ(out[2 * i], 0.0f) << "silent inside, frame " << i;
      ASSERT_EQ(out[2 * i + 1], 0.0f) << "frame " << i;
    }
  }
  EXPECT_NE(out[2 * w0], 0.0f) << "the ramp starts at the window's edge";

  // Through MP3: silent from a few ms into the window, and the rest as a plain encode of the
  // same source has it.
  auto run = render(path("song.wav"), out_ / "muted.mp3", {{3.0, 3.5, "mute"}});
  ASSERT_TRUE(run.result) << run.result.error().text();
  auto ours = testing::decode_f32(out_ / "muted.mp3");
  auto plain = testing::decode_f32(path("song.mp3"));
  auto rms_db = [](const std::vector<float>& f, double from, double to) {
    double e = 0;
    size_t a = 2 * size_t(from * 44100), b = 2 * size_t(to * 44100);
    for (size_t i = a; i < b; ++i) e += double(f[i]) * f[i];
    return 10 * std::log10(std::max(e / double(b - a), 1e-20));
  };
  const double music = rms_db(plain, 2.9, 3.6);
  // The old per-frame mute let 16-26 ms of music through at the start of the window.
  EXPECT_LT(rms_db(ours, 2.905, 2.93) - music, -40);
  EXPECT_LT(rms_db(ours, 2.93, 3.595) - music, -60);
  auto diff_db = [&](double from, double to) {
    std::vector<float> d(ours.size());
    for (size_t i = 0; i < std::min(ours.size(), plain.size()); ++i) d[i] = ours[i] - plain[i];
    return rms_db(d, from, to) - rms_db(plain, from, to);
  };
  EXPECT_LT(diff_db(0.1, 2.85), -40);
  EXPECT_LT(diff_db(3.65, 7.9), -40);
  std::printf("encoded: window start %.1f dB, inside %.1f dB; outside vs plain %.1f / %.1f dB\n",
              rms_db(ours, 2.905, 2.93) - music, rms_db(ours, 2.93, 3.595) - music, diff_db(0.1, 2.85),
              diff_db(3.65, 7.9));
}

TEST_F(Renders, ManyWordsRenderAndEachWindowIsEdited) {
  // A 30 s song; 0, 1, 150, 1000 and 5000 words of every action (the last ones dense and
  // overlapping). Each render's result has the song's length, and sampled windows of muted
  // words are silent.
  testing::make_music(out_ / "long.wav", 30);
  const char* actions[] = {"mute", "beep", "white_noise", "lowpass", "reverse", "repeat", "mute", "scratch"};
  for (size_t count : {0, 1, 150, 1000, 5000}) {
    std::vector<effects::ReducedWord> words;
    const double step = count ? 29.0 / static_cast<double>(count) : 1;
    for (size_t i = 0; i < count; ++i) {
      double s = 0.5 + static_cast<double>(i) * step;
      words.push_back({s, s + std::min(0.3, step * 0.8), actions[i % 8]});
    }
    auto out = out_ / format("w%d.mp3", {count});
    auto t0 = std::chrono::steady_clock::now();
    auto run = render(out_ / "long.wav", out, words);
    std::printf("%zu words: %.2f s\n", count, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    ASSERT_TRUE(run.result) << count << ": " << run.result.error().text();
    auto decoded = testing::decode_f32(out);
    EXPECT_NEAR(decoded.size() / 2.0 / 44100, 30, 0.06) << count;
    ASSERT_FALSE(run.rendering.empty());
    EXPECT_FALSE(run.rendering.front().has_value()) << "rendering starts without a fraction";
    EXPECT_EQ(run.rendering.back(), 1.0);
    EXPECT_GE(run.rendering.size(), 101u) << "at least every 1 %";
    EXPECT_EQ(run.finishing, 1);
    if (count == 150) {
      // Sparse words: a muted word's window middle is silent, the music between windows is not.
      auto at = [&](double t) { return std::abs(decoded[2 * size_t(t * 44100)]) + std::abs(decoded[2 * size_t(t * 44100) + 1]); };
      double quiet = 0, loud = 0;
      for (size_t i = 0; i < count; i += 8) {
        double mid = words[i].start + (words[i].end - words[i].start) / 2;
        for (int k = -20; k < 20; ++k) quiet += at(mid + k / 44100.0);
        double between = words[i].end + (step - (words[i].end - words[i].start)) / 2;
        for (int k = -20; k < 20; ++k) loud += at(between + k / 44100.0);
      }
      EXPECT_LT(quiet, loud / 100);
    }
    EXPECT_TRUE(names_in(temp_.path()).empty());
  }
  EXPECT_EQ(names_in(out_.path()).size(), 6u) << "the song and five renders, no partial files";
}

TEST_F(Renders, FaultsEndCleanlyAndKeepAnEarlierExport) {
  // Each fault: a clear error, the file already at the destination untouched, no temporary
  // file in the destination folder or the render's own, no child process left.
  auto good = std::string(4096, 'x');
  auto mp3 = testing::read_text(path("song.mp3"));
  struct Case {
    std::string name;
    std::string source_bytes;  // empty with `source` set: use that file
    std::string expect;        // part of the error text
  };
  std::string corrupt = mp3;
  for (size_t i = 0; i < corrupt.size(); i += 7) corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5a);
  Case cases[] = {
      {"corrupt mp3", corrupt, "error executing ffmpeg: "},
      {"truncated", mp3.substr(0, 300), "error executing ffmpeg: "},
      {"text named .mp3", "these are the lyrics, not audio\n", "error executing ffmpeg: "},
      {"empty file", "", "error executing ffmpeg: "},
  };
  for (const auto& c : cases) {
    auto src = out_ / "bad.mp3";
    testing::write_text(src, c.source_bytes);
    auto dest = out_ / "export.mp3";
    testing::write_text(dest, good);
    auto run = render(src, dest, {{1.0, 1.4, "beep"}});
    ASSERT_FALSE(run.result) << c.name;
    EXPECT_NE(run.result.error().text().find(c.expect), std::string::npos) << c.name << ": " << run.result.error().text();
    EXPECT_NE(run.result.error().text().find("FFmpeg output: "), std::string::npos) << c.name;
    EXPECT_EQ(testing::read_text(dest), good) << c.name;
    EXPECT_EQ(names_in(out_.path()), (std::vector<std::string>{"bad.mp3", "export.mp3"})) << c.name;
    EXPECT_TRUE(names_in(temp_.path()).empty()) << c.name;
    EXPECT_EQ(child_processes(), 0) << c.name;
    EXPECT_EQ(run.finishing, 0) << c.name;
  }

  // A destination folder that takes no new file: a locked folder (not for root, who writes
  // anywhere) and a "folder" that is a file (for everyone).
  auto locked = out_ / "locked";
  fs::create_directories(locked);
  testing::write_text(locked / "export.mp3", good);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  std::vector<fs::path> unwritable{out_ / "bad.mp3" / "export.mp3"};
  if (::access(locked.c_str(), W_OK) != 0) unwritable.push_back(locked / "export.mp3");
  for (const auto& dest : unwritable) {
    auto run = render(path("song.wav"), dest, {{1.0, 1.4, "mute"}});
    ASSERT_FALSE(run.result) << dest;
    EXPECT_EQ(run.result.error().text().rfind("could not create the export file in " + dest.parent_path().string(), 0),
              0u)
        << run.result.error().text();
    EXPECT_TRUE(names_in(temp_.path()).empty());
  }
  EXPECT_EQ(testing::read_text(locked / "export.mp3"), good);
  fs::permissions(locked, fs::perms::owner_all);

  // An encoder that fails (no container for the extension) after the decode succeeded.
  testing::write_text(out_ / "export.xyz", good);
  auto failed = render(path("song.wav"), out_ / "export.xyz", {{1.0, 1.4, "beep"}});
  ASSERT_FALSE(failed.result);
  EXPECT_EQ(failed.result.error().text().rfind("error executing ffmpeg: exit status 1\nFFmpeg output: ", 0), 0u)
      << failed.result.error().text();
  EXPECT_EQ(testing::read_text(out_ / "export.xyz"), good);
  EXPECT_EQ(names_in(out_.path()), (std::vector<std::string>{"bad.mp3", "export.mp3", "export.xyz", "locked"}));
  EXPECT_TRUE(names_in(temp_.path()).empty());
  EXPECT_EQ(child_processes(), 0);

  // Cancelled while rendering: both processes end, nothing stays.
  testing::make_music(out_ / "long.wav", 60);
  auto dest = out_ / "export.mp3";
  testing::write_text(dest, good);
  auto ctx = Context::with_cancel(Context::background());
  Run run;
  RenderRequest req;
  req.source = out_ / "long.wav";
  req.destination = dest;
  req.format = "mp3";
  req.words = {{1.0, 1.4, "beep"}};
  req.temp_dir = temp_.path();
  RenderHooks hooks;
  hooks.planner = EffectPlanner::core();
  hooks.planner.log = nullptr;
  hooks.on_rendering = [&](std::optional<double> f) {
    if (f && *f > 0.2) ctx->cancel();
  };
  auto r = render_edit(ctx, kFfmpeg, req, hooks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("error executing ffmpeg: context canceled", 0), 0u) << r.error().text();
  EXPECT_EQ(testing::read_text(dest), good);
  EXPECT_EQ(names_in(out_.path()),
            (std::vector<std::string>{"bad.mp3", "export.mp3", "export.xyz", "locked", "long.wav"}));
  EXPECT_TRUE(names_in(temp_.path()).empty());
  EXPECT_EQ(child_processes(), 0);
}

TEST_F(Renders, OpusAndTheOutputReplacesAnEarlierFile) {
  auto dest = out_ / "song (clean).opus";
  testing::write_text(dest, "old");
  auto run = render(path("song.wav"), dest, {{2.0, 2.5, "beep"}}, Context::background(), "opus");
  ASSERT_TRUE(run.result) << run.result.error().text();
  auto probe = testing::read_text(dest);
  EXPECT_GT(probe.size(), 1000u);
  EXPECT_EQ(names_in(out_.path()), std::vector<std::string>{"song (clean).opus"});
  EXPECT_EQ(fs::status(dest).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_NE(run.printed.find("Decode command: ffmpeg -v error -nostdin -i " + path("song.wav").string()),
            std::string::npos);
  EXPECT_NE(run.printed.find("-c:a libopus -b:a 128k -ar 48000 -ac 2 -y "), std::string::npos);
  EXPECT_NE(run.printed.find("Edit plan: 1 silenced windows, 1 replacements (beep 1)"), std::string::npos);
}

TEST_F(Renders, AnUnchangedSongIsDecodedOnceForItsRenders) {
  // Every FFmpeg run is logged: "decode" for the song's decode, "encode" for an encoder.
  auto log = out_ / "runs";
  auto wrapper = out_ / "ffmpeg";
  testing::write_text(wrapper,
                      "#!/bin/sh\ncase \"$*\" in *pipe:0*) echo encode;; *) echo decode;; esac >> '" + log.string() +
                          "'\nexec /usr/bin/ffmpeg \"$@\"\n",
                      0755);
  const FfmpegTool tool{wrapper, nullptr};
  auto song = out_ / "song.mp3";
  fs::copy_file(path("song.mp3"), song);
  const std::vector<effects::ReducedWord> beep{{1.0, 1.4, "beep"}};
  auto runs = [&] {
    auto text = testing::read_text(log);
    fs::remove(log);
    return text;
  };

  auto first = render(song, out_ / "first.mp3", beep, Context::background(), "mp3", tool);
  ASSERT_TRUE(first.result) << first.result.error().text();
  EXPECT_EQ(runs(), "decode\nencode\n");
  auto again = render(song, out_ / "again.mp3", beep, Context::background(), "mp3", tool);
  ASSERT_TRUE(again.result) << again.result.error().text();
  EXPECT_EQ(runs(), "encode\n") << "the kept decode serves the same unchanged song";
  EXPECT_NE(again.printed.find("Decode command: none (the song is unchanged since the previous render decoded it)"),
            std::string::npos);
  EXPECT_EQ(testing::read_text(out_ / "again.mp3"), testing::read_text(out_ / "first.mp3"));
  EXPECT_EQ(again.rendering.front(), std::nullopt);
  EXPECT_EQ(again.rendering.back(), 1.0);
  EXPECT_TRUE(names_in(temp_.path()).empty()) << "the kept frames have no name to leave behind";

  // A repeat word wants the tempo, which the kept decode did not estimate: decoded again. The
  // new decode (with the tempo) then serves a render that does not want it, as if fresh.
  auto repeat = render(song, out_ / "repeat.mp3", {{1.0, 1.4, "beep"}, {5.0, 5.3, "repeat"}}, Context::background(),
                       "mp3", tool);
  ASSERT_TRUE(repeat.result) << repeat.result.error().text();
  EXPECT_EQ(runs(), "decode\nencode\n");
  auto after = render(song, out_ / "after.mp3", beep, Context::background(), "mp3", tool);
  ASSERT_TRUE(after.result) << after.result.error().text();
  EXPECT_EQ(runs(), "encode\n");
  EXPECT_EQ(testing::read_text(out_ / "after.mp3"), testing::read_text(out_ / "first.mp3"));

  // A song changed since (a new time, or other bytes) is decoded again; so is another song.
  fs::last_write_time(song, fs::last_write_time(song) + std::chrono::seconds(1));
  ASSERT_TRUE(render(song, out_ / "touched.mp3", beep, Context::background(), "mp3", tool).result);
  EXPECT_EQ(runs(), "decode\nencode\n");
  fs::copy_file(path("song.wav"), song, fs::copy_options::overwrite_existing);
  ASSERT_TRUE(render(song, out_ / "rewritten.mp3", beep, Context::background(), "mp3", tool).result);
  EXPECT_EQ(runs(), "decode\nencode\n");
  ASSERT_TRUE(render(path("song.mp3"), out_ / "other.mp3", beep, Context::background(), "mp3", tool).result);
  EXPECT_EQ(runs(), "decode\nencode\n");
  EXPECT_TRUE(names_in(temp_.path()).empty());
}

}  // namespace
}  // namespace tessaro::render
