// The editor's export end to end: real FFmpeg on a generated song, listened to with code.
#include "app/editor_render.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <future>
#include <mutex>
#include <numbers>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/app.h"
#include "app/custom_sounds.h"
#include "bridge/in_process.h"
#include "render/decode_cache.h"
#include "support/test_support.h"

namespace tessaro::app {
namespace {

namespace fs = std::filesystem;
// Turns seconds into frame positions throughout, so decoded audio must have this rate.
constexpr int kRate = 44100;

// Left: 150 Hz + 1 kHz; right: 220 Hz + 3 kHz; both with a slow swell, so every window has
// known low and high content.
void make_song(const fs::path& path, double seconds) {
  // The bar separates the two channels. The swell factor 0.8 + 0.2 * sin runs between 0.6 and 1.0
  // once every 2 s.
  testing::ffmpeg({"-f", "lavfi", "-i",
                   format("aevalsrc=(0.3*sin(2*PI*150*t)+0.2*sin(2*PI*1000*t))*(0.8+0.2*sin(2*PI*0.5*t))|"
                          "(0.3*sin(2*PI*220*t)+0.2*sin(2*PI*3000*t))*(0.8+0.2*sin(2*PI*0.5*t)):s=44100:d=%.3f",
                          {seconds}),
                   "-c:a", "pcm_s16le", path.string()});
}

// Mono mix of a stretch of interleaved stereo.
std::vector<double> mono(const std::vector<float>& s, double from, double to) {
  std::vector<double> out;
  // Positions count frames, and a frame is two floats. The end is cut to the song's length, so 0.5
  // to 1.5 s gives frames 22050 to 66149, and a stretch past the end gives an empty list.
  size_t a = static_cast<size_t>(from * kRate), b = std::min(s.size() / 2, static_cast<size_t>(to * kRate));
  for (size_t i = a; i < b; ++i) out.push_back((s[2 * i] + s[2 * i + 1]) / 2.0);
  return out;
}

double rms(const std::vector<double>& x) {
  double e = 0;
  for (double v : x) e += v * v;
  // An empty stretch counts as silence, which avoids dividing by zero.
  return x.empty() ? 0 : std::sqrt(e / x.size());
}

// Amplitude of one frequency (Goertzel).
double tone(const std::vector<double>& x, double hz) {
  // s1 and s2 hold the last two outputs of a resonator tuned to hz. It needs just one cosine for
  // the whole stretch, where a full transform would compute frequencies nobody asks for.
  double w = 2 * std::numbers::pi * hz / kRate, c = 2 * std::cos(w), s1 = 0, s2 = 0;
  for (double v : x) {
    double s0 = v + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // Rounding can leave a tiny negative power for an absent tone, hence the max() before the root.
  // Scaling by 2 / N gives the peak amplitude: a steady sine of 0.3 reads about 0.3. Needs a
  // non-empty x.
  double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  return 2 * std::sqrt(std::max(0.0, power)) / x.size();
}

struct Render : ::testing::Test {
  // The static members are made once for the suite: one song, and its decoded samples as the
  // reference. The other members are new for every test.
  static inline fs::path dir;
  static inline fs::path song;
  static inline std::vector<float> original;
  testing::TempDir home;
  testing::ScopedEnv h{"HOME", home.path().string()};
  testing::ScopedEnv c{"XDG_CONFIG_HOME", (home / "config").string()};
  testing::ScopedEnv k{"XDG_CACHE_HOME", (home / "cache").string()};
  App app;
  bridge::MethodTable table;
  std::shared_ptr<bridge::InProcessBridge> bridge;
  // Guards progress, which the bridge's event handler fills.
  std::mutex mu;
  std::vector<json> progress;

  static void SetUpTestSuite() {
    // The process id keeps test programs running at the same time out of each other's folder.
    dir = fs::temp_directory_path() / ("tessaro-render-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    song = dir / "song.wav";
    make_song(song, 6);
    original = testing::decode_f32(song);
  }
  static void TearDownTestSuite() { fs::remove_all(dir); }
  void SetUp() override {
    // Each test exports the shared song as a first export would: decoded, not reused.
    render::forget_decodes();
    app.tools.search_path = "/usr/bin";
    // bind() fills the table the bridge is built from, and attach_shell() then gives App that
    // bridge for sending its events.
    app.bind(table);
    bridge = std::make_shared<bridge::InProcessBridge>(table);
    app.attach_shell(bridge);
    bridge->on("audio:process:progress", [this](const json& d) {
      std::lock_guard l(mu);
      progress.push_back(d);
    });
  }
  // Renders one word from 2.0 to 2.6 s with the action; returns the decoded output.
  std::vector<float> render_one(const std::string& action, const std::string& out_name = "out.mp3") {
    // The outer braces make an array holding one word object; the action is the one thing that
    // varies.
    json words = json::array({{{"word", "w"}, {"start", 2.0}, {"end", 2.6}, {"confidence", 1}, {"action", action}}});
    auto out = home / out_name;
    auto r = bridge->call("main.App.ProcessAudio", json::array({song.string(), out.string(), words, "mp3"}));
    EXPECT_TRUE(r.ok()) << action << ": " << r.error;
    return testing::decode_f32(out);
  }
};

TEST_F(Render, EachActionIsHeardInItsWindowOnly) {
  // Measures from 50 ms inside either edge of the 2.0 to 2.6 s window, so that smearing by the
  // codec at the edges does not count.
  auto inside = [](const std::vector<float>& s) { return mono(s, 2.05, 2.55); };
  auto src = inside(original);
  struct Check {
    std::string action;
    // For the limits below: in the mono mix each tone has half its level, so 1 kHz is about 0.1
    // and 150 Hz about 0.15 in the source, times the swell.
    std::function<void(const std::vector<double>&)> expect;
  } checks[] = {
      {"mute", [&](auto& x) { EXPECT_LT(rms(x), 0.001); }},
      {"", [&](auto& x) { EXPECT_LT(rms(x), 0.001); }},  // unknown actions mute
      {"beep", [&](auto& x) {
         // The beep is at 800 Hz, and the song's own 1 kHz has to be gone: it is replaced, not
         // mixed over.
         EXPECT_GT(tone(x, 800), 0.05);
         EXPECT_LT(tone(x, 1000), 0.01);
       }},
      {"white_noise", [&](auto& x) {
         EXPECT_GT(rms(x), 0.01);
         EXPECT_LT(tone(x, 1000), 0.02);
         // The song has nothing at these frequencies, so whatever is found there is the noise. The
         // limit is low because noise spreads its energy over the whole spectrum.
         EXPECT_GT(tone(x, 5000) + tone(x, 7000) + tone(x, 9000), 0.0005);
       }},
      {"lowpass", [&](auto& x) {
         // The low tone stays while both higher ones go.
         EXPECT_GT(tone(x, 150), 0.02);
         EXPECT_LT(tone(x, 1000), 0.005);
         EXPECT_LT(tone(x, 3000), 0.005);
       }},
      {"reverse", [&](auto& x) {
         EXPECT_GT(rms(x), 0.02);
         // Adds the change in overall level to the change at 3 kHz; together they must exceed
         // 0.005.
         EXPECT_GT(std::abs(rms(x) - rms(src)) + std::abs(tone(x, 3000) - tone(src, 3000)), 0.005);
       }},
      {"repeat", [&](auto& x) {
         EXPECT_GT(rms(x), 0.05);
         EXPECT_GT(tone(x, 1000), 0.02);  // the same music from elsewhere
       }},
      {"scratch", [&](auto& x) {
         EXPECT_GT(rms(x), 0.01);
         // Still audible, but with the steady 1 kHz tone down to about half its level or less.
         EXPECT_LT(tone(x, 1000), 0.05);
       }},
  };
  for (const auto& c : checks) {
    auto out = render_one(c.action);
    // A shortened output would leave the later windows short or empty, so stop before measuring
    // them.
    ASSERT_GT(out.size(), original.size() * 9 / 10) << c.action;
    c.expect(inside(out));
    // Away from the window the song is untouched (within the codec's tolerance).
    for (auto [a, b] : {std::pair{0.5, 1.5}, std::pair{3.2, 5.5}}) {
      auto o = mono(out, a, b), s = mono(original, a, b);
      // The level may differ by 2% of the source's own.
      EXPECT_NEAR(rms(o), rms(s), 0.02 * rms(s)) << c.action << " at " << a;
      EXPECT_NEAR(tone(o, 1000), tone(s, 1000), 0.01) << c.action << " at " << a;
    }
  }
}

TEST_F(Render, OutputFormatsAndTagsAndDefaultName) {
  // An MP3 source with an ID3v2 tag in front and an ID3v1 tag at the end.
  auto mp3 = home / "tagged.mp3";
  testing::ffmpeg({"-i", song.string(), "-c:a", "libmp3lame", "-b:a", "128k", "-id3v2_version", "3", "-write_id3v1",
                   "1", "-metadata", "title=Clean Me", "-metadata", "artist=Tester", mp3.string()});
  std::string src_bytes = testing::read_text(mp3);
  ASSERT_EQ(src_bytes.substr(0, 3), "ID3");
  // An ID3v2 size is four bytes of 7 bits each and does not count the 10-byte header. Bytes 0, 0,
  // 2, 1 mean 2 * 128 + 1 = 257, so the tag takes 267 bytes. The mask also undoes the sign of
  // char.
  size_t v2_size = 10 + ((src_bytes[6] & 0x7f) << 21 | (src_bytes[7] & 0x7f) << 14 | (src_bytes[8] & 0x7f) << 7 | (src_bytes[9] & 0x7f));
  json words = json::array({{{"word", "w"}, {"start", 1.0}, {"end", 1.4}, {"confidence", 1}, {"action", "mute"}}});
  // An empty output path asks for the default name beside the source.
  auto r = bridge->call("main.App.ProcessAudio", json::array({mp3.string(), "", words, "mp3"}));
  ASSERT_TRUE(r.ok()) << r.error;
  auto out = home / "tagged (clean).mp3";
  ASSERT_TRUE(fs::exists(out));
  std::string out_bytes = testing::read_text(out);
  // Both tags must come through byte for byte: the ID3v2 one in front, and the ID3v1 one, which is
  // the last 128 bytes of the file.
  EXPECT_EQ(out_bytes.substr(0, v2_size), src_bytes.substr(0, v2_size));
  EXPECT_EQ(out_bytes.substr(out_bytes.size() - 128), src_bytes.substr(src_bytes.size() - 128));
  auto probe = [](const fs::path& p) {
    auto r = proc::run(Context::background(), {"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                                               "stream=codec_name,sample_rate,channels,bit_rate", "-of", "json", p.string()});
    return json::parse(r.out)["streams"][0];
  };
  auto s = probe(out);
  EXPECT_EQ(s["codec_name"], "mp3");
  // ffprobe writes sample and bit rates as JSON strings but channels as a number, hence the
  // different comparisons.
  EXPECT_EQ(s["sample_rate"], "44100");
  EXPECT_EQ(s["channels"], 2);
  // The export uses 320 kb/s although the source has 128.
  EXPECT_EQ(s["bit_rate"], "320000");

  auto opus = home / "out.opus";
  ASSERT_TRUE(bridge->call("main.App.ProcessAudio", json::array({mp3.string(), opus.string(), words, "opus"})).ok());
  auto o = probe(opus);
  EXPECT_EQ(o["codec_name"], "opus");
  // Opus comes out at 48 kHz, whatever the 44.1 kHz of the source.
  EXPECT_EQ(o["sample_rate"], "48000");
  EXPECT_EQ(o["channels"], 2);
  EXPECT_NE(testing::read_text(opus).substr(0, 3), "ID3");  // Opus is never tagged
  // Where no captured tags go back in, the encoder carries the source's own metadata: the
  // Opus comments, and the ID3 tag of an MP3 made from a source without ID3 tags.
  auto title = [](const fs::path& p) {
    // Asks for the title of both the container and the stream, as formats differ in where they
    // keep it. The output options strip keys and wrappers, leaving the value and a newline.
    auto r = proc::run(Context::background(), {"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                                               "format_tags=title:stream_tags=title",
                                               "-of", "default=nw=1:nk=1", p.string()});
    return r.out;
  };
  EXPECT_EQ(title(opus), "Clean Me\n");  // Ogg keeps its comments with the stream
  auto flac = home / "tagged.flac";
  testing::ffmpeg({"-i", song.string(), "-metadata", "title=Clean Me", flac.string()});
  // The source has the same stem as tagged.mp3, so this export replaces the earlier "tagged
  // (clean).mp3", and the title read next is that of the new file.
  ASSERT_TRUE(bridge->call("main.App.ProcessAudio", json::array({flac.string(), "", words, "mp3"})).ok());
  EXPECT_EQ(title(home / "tagged (clean).mp3"), "Clean Me\n");
  EXPECT_EQ(app.GetOutputFileName("/music/Song.flac", "mp3"), "/music/Song (clean).mp3");
  EXPECT_EQ(app.GetOutputFileName("/music/Song", "opus"), "/music/Song (clean).opus");
}

TEST_F(Render, ProgressRisesToOneThenFinishes) {
  auto ten = home / "ten.wav";
  make_song(ten, 10);
  json words = json::array({{{"word", "w"}, {"start", 4.0}, {"end", 4.5}, {"confidence", 1}, {"action", "beep"}}});
  ASSERT_TRUE(bridge->call("main.App.ProcessAudio", json::array({ten.string(), (home / "ten.mp3").string(), words, "mp3"})).ok());
  std::lock_guard l(mu);
  // At least the opening report, one with a fraction and the closing one.
  ASSERT_GE(progress.size(), 3u);
  // Reports of earlier stages, such as decoding, may come first and are skipped.
  size_t first_render = 0;
  while (first_render < progress.size() && progress[first_render]["stage"] != "rendering") ++first_render;
  ASSERT_LT(first_render, progress.size());
  // Rendering opens with a null fraction, before any progress is known.
  EXPECT_TRUE(progress[first_render]["fraction"].is_null());
  EXPECT_EQ(progress[first_render]["message"], "Rendering audio\u2026");
  double last = 0;
  // Stops one short of the end, because the last report belongs to the finishing stage and is
  // compared whole below.
  for (size_t i = first_render + 1; i + 1 < progress.size(); ++i) {
    ASSERT_EQ(progress[i]["stage"], "rendering");
    double f = progress[i]["fraction"].get<double>();
    EXPECT_GE(f, last - 1e-9);
    EXPECT_LE(f, 1.0);
    last = f;
  }
  EXPECT_NEAR(last, 1.0, 0.02);
  EXPECT_EQ(progress.back(), (json{{"stage", "finishing"}, {"current", 0}, {"total", 0}, {"fraction", nullptr},
                                   {"message", "Finishing audio\u2026"}}));
}

TEST_F(Render, RefusalsWithTheirTexts) {
  json plain = json::array({{{"word", "w"}, {"start", 1.0}, {"end", 1.4}, {"confidence", 1}, {"action", "mute"}}});
  json with_instr = plain;
  // One such word among others is enough to refuse the whole export.
  with_instr.push_back({{"word", "x"}, {"start", 3.0}, {"end", 3.4}, {"confidence", 1}, {"action", "instrumental"}});
  // Well formed, but no sound with this id is in the library.
  std::string id(64, 'a');
  struct Case {
    std::string method;
    json args;
    std::string error;
  } cases[] = {
      {"ProcessAudio", {song.string(), (home / "o.mp3").string(), with_instr, "mp3"},
       "use the Tessaro editor session to render Instrumental"},
      {"ProcessAudioWithSound", {song.string(), (home / "o.mp3").string(), with_instr, "mp3", id, 0.5},
       "use the Tessaro editor session to render Instrumental"},
      {"ProcessAudioWithSound", {song.string(), (home / "o.mp3").string(), plain, "mp3", id, 1.5},
       "sound volume must be between 0 and 1"},
      {"ProcessAudioWithSound", {song.string(), (home / "o.mp3").string(), plain, "mp3", id, 0.5},
       "replacement sound is missing; import it again"},
      {"ProcessAudioWithSound", {song.string(), (home / "o.mp3").string(), plain, "mp3", "nothex", 0.5}, "invalid sound ID"},
  };
  // The rows also fix the order of the checks: the id is missing from the library in the second
  // and third rows too, yet Instrumental and the volume are reported first.
  for (auto& c : cases) {
    auto r = bridge->call("main.App." + c.method, c.args);
    EXPECT_EQ(r.error, c.error) << c.method;
  }
  // A pipe or a folder named as the song is refused at once; a pipe opened for reading would
  // wait for a writer for good.
  ASSERT_EQ(::mkfifo((home / "pipe.mp3").c_str(), 0600), 0);
  fs::create_directories(home / "folder.mp3");
  for (const fs::path& odd : {home / "pipe.mp3", home / "folder.mp3"}) {
    // On its own thread, so that a call waiting for a writer becomes a failure and not a hang.
    auto call = std::async(std::launch::async, [&] {
      return bridge->call("main.App.ProcessAudio", json::array({odd.string(), (home / "o.mp3").string(), plain, "mp3"}));
    });
    if (call.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << odd << ": the call did not return";
      ::close(::open(odd.c_str(), O_WRONLY | O_NONBLOCK));  // lets a blocked open() go
    }
    EXPECT_EQ(call.get().error, "The original audio file could not be read: " + odd.string() +
                                    " is not a regular file (a folder, a device or a pipe).");
  }
  // The source itself as output: by a symlink and by another spelling of its path.
  fs::create_symlink(song, home / "link.wav");
  auto old = fs::current_path();
  // "./song.wav" below means the source only while this is the current folder.
  fs::current_path(dir);
  // None of the three equals the source's path as text, so comparing strings would let the export
  // overwrite the original.
  for (std::string out : {(home / "link.wav").string(), std::string("./song.wav"), (dir / "." / "song.wav").string()}) {
    auto r = bridge->call("main.App.ProcessAudio", json::array({song.string(), out, plain, "wav"}));
    EXPECT_EQ(r.error, "choose a different filename or folder to keep the original audio") << out;
  }
  fs::current_path(old);
}

TEST_F(Render, BesideOriginalNames) {
  // Names must be a single plain file name, with the backslash counting as a separator too.
  // Windows device names are refused in either case and with an extension, but only as the whole
  // stem, so "console" passes.
  struct {
    std::string name;
    bool ok;
  } cases[] = {{"clean.mp3", true},  {"", false},         {"/abs/clean.mp3", false}, {"../clean.mp3", false},
               {"sub/clean.mp3", false}, {"sub\\clean.mp3", false}, {"..", false}, {"CON", false},
               {"nul.mp3", false},   {"com1.mp3", false}, {"Lpt9", false},           {"console.mp3", true}};
  for (auto& c : cases) {
    auto r = app.GetBesideOriginalFileName(song.string(), c.name);
    if (c.ok) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, (dir / c.name).string());
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), "invalid export filename") << c.name;
    }
  }
  // Naming the source itself succeeds with an empty string, unlike the invalid names above.
  EXPECT_EQ(app.GetBesideOriginalFileName(song.string(), "song.wav").value(), "");  // the source itself
}

TEST_F(Render, CustomSoundPlaysAndLoopsInLongWindows) {
  // A 0.2 s 600 Hz clip imported into the library plays, looped, through a 1.5 s window.
  auto clip = home / "clip.wav";
  testing::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=600:sample_rate=44100:duration=0.2", clip.string()});
  // Calls the import directly, without the dialog.
  auto sound = import_custom_sound(app.tools, clip);
  ASSERT_TRUE(sound) << sound.error().text();
  // The word asks for scratch, but with a sound id given the clip is what plays.
  json words = json::array({{{"word", "w"}, {"start", 2.0}, {"end", 3.5}, {"confidence", 1}, {"action", "scratch"}}});
  auto out = home / "custom.mp3";
  auto r = bridge->call("main.App.ProcessAudioWithSound", json::array({song.string(), out.string(), words, "mp3", sound->id, 1.0}));
  ASSERT_TRUE(r.ok()) << r.error;
  auto decoded = testing::decode_f32(out);
  EXPECT_GT(tone(mono(decoded, 2.1, 2.3), 600), 0.02);
  // 1.0 to 1.4 s into the window; the clip must have started over several times by then.
  EXPECT_GT(tone(mono(decoded, 3.0, 3.4), 600), 0.02);  // long after the clip's own 0.2 s
  // The song does not sound through underneath the clip.
  EXPECT_LT(tone(mono(decoded, 2.1, 3.4), 1000), 0.02);
}


TEST_F(Render, BothRunsRetryWithTheSystemCopyWhenTheShippedOneCannotStart) {
  // A shipped FFmpeg that fails as a binary for another machine would; the decode and the
  // encode each run it, fail, and run the system's copy instead.
  auto shipped = home / "bin";
  fs::create_directories(shipped);
  auto calls = home / "calls";
  // Leaves a line in `calls` at every start, then fails with the message that marks a program that
  // could not be run.
  testing::write_text(shipped / "ffmpeg",
                      "#!/bin/sh\necho run >> '" + calls.string() + "'\necho 'exec format error' >&2\nexit 1\n", 0755);
  app.tools.exe_dir = shipped;
  json words = json::array({{{"word", "w"}, {"start", 2.0}, {"end", 2.6}, {"confidence", 1}, {"action", "lowpass"}}});
  auto out = home / "retried.mp3";
  auto r = bridge->call("main.App.ProcessAudio", json::array({song.string(), out.string(), words, "mp3"}));
  ASSERT_TRUE(r.ok()) << r.error;
  // One line from the decode and one from the encode: each tried the shipped copy once before
  // turning to the other.
  EXPECT_EQ(testing::read_text(calls), "run\nrun\n");
  EXPECT_NEAR(testing::decode_f32(out).size() / 2.0 / kRate, 6, 0.06);

  // A shipped copy that starts and fails on its input is not retried: its error is the render's.
  testing::write_text(shipped / "ffmpeg", "#!/bin/sh\necho 'bad input' >&2\nexit 1\n", 0755);
  // Stands for a previous good export, which a failed render must leave untouched.
  testing::write_text(out, "earlier export");
  r = bridge->call("main.App.ProcessAudio", json::array({song.string(), out.string(), words, "mp3"}));
  EXPECT_EQ(r.error, "error executing ffmpeg: exit status 1\nFFmpeg output: bad input\n");
  EXPECT_EQ(testing::read_text(out), "earlier export");
}

// Children of this process still alive (a killed child must also have been waited for).
int child_processes() {
  int n = 0;
  // Reads /proc/<pid>/stat. A child that has ended but was not waited for still has an entry
  // there, so it is counted too. Entries that give no such text are skipped.
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string text;
    if (FILE* f = std::fopen((e.path() / "stat").c_str(), "r")) {
      char buf[512];
      size_t k = std::fread(buf, 1, sizeof buf - 1, f);
      std::fclose(f);
      text.assign(buf, k);
    }
    // The program's name stands in brackets and may itself hold spaces or brackets, so the fields
    // are read from after the last ')': first the state, then the parent's id.
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid()) ++n;
  }
  return n;
}

TEST_F(Render, CancellingTheCallStopsTheRenderAndKeepsTheEarlierExport) {
  // A song long enough that the cancel lands while the encoder is still writing.
  auto long_song = home / "long.wav";
  make_song(long_song, 240);
  auto out = home / "export.mp3";
  testing::write_text(out, "earlier export");
  // exchange() lets just the first report past 10% send the cancel, even if reports arrive on
  // different threads.
  std::atomic<bool> sent = false;
  bridge->on("audio:process:progress", [&](const json& d) {
    // The opening report has a null fraction, so its type is tested before it is read as a number.
    // Past 0.1 the encoder is at work and has output to clean up.
    if (d.value("stage", "") == "rendering" && d["fraction"].is_number() && d["fraction"].get<double>() > 0.1 &&
        !sent.exchange(true))
      bridge->cancel("export-call");
  });
  json words = json::array({{{"word", "w"}, {"start", 2.0}, {"end", 2.6}, {"confidence", 1}, {"action", "beep"}}});
  // The id given here is the one the handler passes to cancel().
  auto pending = bridge->call_async("export-call", "main.App.ProcessAudio",
                                    json::array({long_song.string(), out.string(), words, "mp3"}));
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  auto r = pending.get();
  // Without this a render that finished early would be mistaken for a cancelled one.
  ASSERT_TRUE(sent) << "the render ended before it could be cancelled";
  EXPECT_NE(r.error.find("context canceled"), std::string::npos) << r.error;
  EXPECT_EQ(testing::read_text(out), "earlier export");
  // The unfinished output must not stay behind next to the export.
  for (const auto& e : fs::directory_iterator(home.path()))
    EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos) << "partial file " << e.path();
  // FFmpeg must have been stopped and also waited for by the time the call returns.
  EXPECT_EQ(child_processes(), 0);
}

}  // namespace
}  // namespace tessaro::app
