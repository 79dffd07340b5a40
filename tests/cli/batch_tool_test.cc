// The batch tool as the editor and scripts run it: a real `tessaro` process against the real
// local service, its JSON lines decoded with the test's own schema, its outputs decoded and
// measured.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <fstream>
#include <numbers>
#include <thread>

#include "base/context.h"
#include "base/crypto.h"
#include "base/text.h"
#include "local_service.h"
#include "platform/process.h"
#include "proc/subprocess.h"
#include "spoken_song.h"
#include "base/byte_text.h"
#include "support/test_support.h"
#include "tool_events.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using testing::ToolEvent;

// The binary is taken from the build tree, so it has to be built before these tests run.
fs::path tool_binary() { return testing::build_dir() / "src" / "cli" / "tessaro"; }

// One finished run of the tool: the raw process result, and the events decoded from its standard
// output in the order they were written.
struct ToolRun {
  proc::CommandResult result;
  std::vector<ToolEvent> events;
  // No error means status 0. Otherwise the number is read after the 12 characters of "exit status
  // ", so "exit status 2" gives 2. Other error text gives -1, which matches no status expected
  // here.
  int exit_code() const {
    if (!result.error) return 0;
    const std::string& t = result.error->text();
    return t.starts_with("exit status ") ? std::stoi(t.substr(12)) : -1;
  }
  // Keeps the order of the output, so index 0 is the first event of that name.
  std::vector<ToolEvent> of(const std::string& name) const {
    std::vector<ToolEvent> out;
    for (const auto& e : events)
      if (e.event == name) out.push_back(e);
    return out;
  }
};

// The bytes of the file's leading ID3v2 tag (header included), empty when it has none.
std::string id3_block(const fs::path& p) {
  std::string bytes = testing::read_text(p);
  if (bytes.size() < 10 || bytes.compare(0, 3, "ID3") != 0) return "";
  size_t size = 0;
  // The size field uses 7 bits of each of its four bytes. Bytes 0, 0, 2, 1 give 2 * 128 + 1 = 257;
  // the 10-byte header is not included in it, so the block returned has 267 bytes.
  for (int i = 6; i < 10; ++i) size = (size << 7) | (static_cast<unsigned char>(bytes[i]) & 0x7f);
  return bytes.substr(0, 10 + size);
}

// Level of a stretch of interleaved stereo at 44100 frames per second, both channels together. The
// indices are frames times 2, so they start on a left sample: 1.5 seconds is frame 66150, index
// 132300. The range is cut to the signal, and an empty one gives 0, which reads as silence.
double rms(const std::vector<float>& stereo, double from, double to) {
  const size_t a = static_cast<size_t>(std::max(0.0, from) * 44100) * 2;
  const size_t b = std::min(stereo.size(), static_cast<size_t>(to * 44100) * 2);
  double sum = 0;
  for (size_t i = a; i < b; ++i) sum += static_cast<double>(stereo[i]) * stereo[i];
  return b > a ? std::sqrt(sum / static_cast<double>(b - a)) : 0;
}

// Level in dB of one frequency over [from, to) seconds in the mid (the centre) of a stereo signal.
double mid_tone_db(const std::vector<float>& f, double hz, double from, double to) {
  // Unlike rms, this does not cut the range to the signal, so the span must lie inside it and must
  // not be empty.
  const size_t a = static_cast<size_t>(from * 44100), b = static_cast<size_t>(to * 44100);
  const double w = 2 * std::numbers::pi * hz / 44100;
  double re = 0, im = 0;
  for (size_t i = a; i < b; ++i) {
    // Averaging the channels keeps a centred tone at full height and halves one that sits in a
    // single channel.
    const double v = (f[2 * i] + f[2 * i + 1]) / 2;
    re += v * std::cos(w * static_cast<double>(i));
    im += v * std::sin(w * static_cast<double>(i));
  }
  const double n = static_cast<double>(b - a);
  // Correlating with cosine and sine finds the tone whatever its phase. A sine of amplitude 0.25
  // comes out at half of that, 0.125, or about -18 dB. The floor of 1e-24 keeps the logarithm away
  // from zero and reads as -240 dB.
  return 10 * std::log10(std::max((re * re + im * im) / (n * n), 1e-24));
}

// Runs the tool against a local service that is set up for each test. The environment carries the
// service's address, key and certificate file to the tool, and songs, outputs and the home folder
// all live under the test's temporary folder.
class BatchTool : public testing::LocalServiceTest {
 protected:
  void SetUp() override {
    // Must come first: the key, the service and the temporary folder used below come from the base
    // class.
    LocalServiceTest::SetUp();
    env.push_back(std::make_unique<testing::ScopedEnv>("TESSARO_API_KEY", key));
    env.push_back(std::make_unique<testing::ScopedEnv>("TESSARO_API_BASE_URL", svc->url()));
    env.push_back(std::make_unique<testing::ScopedEnv>("TESSARO_CA_FILE", svc->ca_file().string()));
    // Cleared, like the AI address below, so a value set in the developer's own shell cannot
    // change the results.
    env.push_back(std::make_unique<testing::ScopedEnv>("TESSARO_MAX_SONG_MINUTES", std::nullopt));
    env.push_back(std::make_unique<testing::ScopedEnv>("TESSARO_AI_BASE_URL", std::nullopt));
    env.push_back(std::make_unique<testing::ScopedEnv>("HOME", (tmp / "home").string()));
    fs::create_directories(tmp / "scratch");
  }

  // Runs the tool to its end and decodes its output. Callers leave out the program name, which is
  // put in front here. Pass false for events when the output is not JSON lines, as with --version
  // and --help. An empty cwd is passed on as it is; the test of relative paths gives the song's
  // folder.
  ToolRun run(std::vector<std::string> args, std::optional<std::string> stdin_text = std::nullopt,
             bool events = true, const fs::path& cwd = {}) {
    args.insert(args.begin(), tool_binary().string());
    // The tool's own temporary folder, so whatever it leaves there is seen.
    testing::ScopedEnv scratch("TMPDIR", (tmp / "scratch").string());
    proc::RunOptions o;
    o.stdin_data = stdin_text;
    o.cwd = cwd;
    ToolRun r{proc::run(Context::background(), args, o), {}};
    if (events) r.events = testing::decode_tool_events(r.result.out);
    return r;
  }

  // Sends the service a rule that changes how one of its endpoints answers. ASSERT returns from
  // this helper alone, so after a refused rule the test is marked as failed but carries on.
  void fault(const json& rule) {
    auto r = svc->control("POST", "/control/faults", rule);
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // A short song whose transcription answers exactly these words (no recognition).
  fs::path scripted_song(const std::string& name, const std::vector<std::pair<std::string, double>>& words,
                         double seconds = 4) {
    json list = json::array();
    std::string text;
    for (const auto& [w, start] : words) {
      // Each word lasts 0.4 seconds, so one that starts at 1.5 ends at 1.9; the audio checks rely
      // on this.
      list.push_back({{"word", w}, {"start", start}, {"end", start + 0.4}, {"confidence", 0.9}});
      text += (text.empty() ? "" : " ") + w;
    }
    // The rule names the job endpoint and no file, so the words do not depend on the sound, which
    // is just a bed.
    fault({{"endpoint", "job"}, {"kind", "result"}, {"resultText", text}, {"words", list}, {"count", 20}});
    auto p = tmp / name;
    testing::make_bed(p, seconds, 0.3);
    return p;
  }

  // Held by the fixture so that the overrides outlast SetUp and cover the whole test.
  std::vector<std::unique_ptr<testing::ScopedEnv>> env;
};

TEST_F(BatchTool, ThreeSongsTwoAtATime) {
  // A song with known lyrics and two listed words, with ID3 tags to keep.
  const std::vector<std::string> words = {"the", "river", "damn", "morning", "light", "shit", "golden"};
  auto plain = tmp / "plain.mp3";
  auto truth = testing::make_spoken_song(tmp.path(), plain, words, 0.3);
  auto song = tmp / "a song.mp3";
  // Copies the audio stream without encoding it again, so the word times in truth still hold, and
  // adds ID3v2.3 tags.
  testing::ffmpeg({"-i", plain.string(), "-c", "copy", "-id3v2_version", "3", "-metadata", "title=River Song",
                   "-metadata", "artist=Test Band", song.string()});
  const std::string tags = id3_block(song);
  // Guards the comparison at the end of the test, which would pass on two empty blocks.
  ASSERT_GT(tags.size(), 20u);
  // The lyrics are looked up by the hash of the file's bytes, so this has to follow the step that
  // adds the tags.
  auto lyric = svc->control("POST", "/control/lyrics",
                            {{"fileHash", hex_encode(sha256(testing::read_text(song)))},
                             {"text", "the river damn morning light shit golden"}});
  ASSERT_EQ(lyric.status, 200) << lyric.body;
  // One over the plan's limit, one that is no audio at all.
  ASSERT_EQ(svc->control("POST", "/control/plan", {{"maxSongMinutes", 1}}).status, 200);
  auto long_song = tmp / "b long.wav";
  // 75 seconds, above the limit of one minute just set for the plan.
  testing::make_bed(long_song, 75, 0.3);
  auto bad = tmp / "c bad.mp3";
  testing::write_text(bad, "this is not audio\n");
  auto out_dir = tmp / "out";

  auto r = run({"clean", bad.string(), song.string(), long_song.string(), "--provider", "tessaro", "--json",
                "--concurrency", "2", "--output-dir", out_dir.string()});
  // One song succeeds and two fail: any failed song makes the status 1, though the batch runs to
  // its end.
  EXPECT_EQ(r.exit_code(), 1) << r.result.err_text;
  ASSERT_FALSE(r.events.empty()) << r.result.err_text;
  EXPECT_EQ(r.events.front().event, "meta");
  EXPECT_EQ(r.events.front().version, "v" + std::string(trim(run({"--version"}, std::nullopt, false).result.out)).substr(5, 6));
  EXPECT_EQ(r.of("meta").size(), 1u);
  EXPECT_EQ(r.events.back().event, "batch_complete");
  EXPECT_EQ(r.events.back().succeeded, 1);
  EXPECT_EQ(r.events.back().failed, 2);

  // Numbered by ascending path text, whatever the argument order.
  auto starts = r.of("start");
  ASSERT_EQ(starts.size(), 3u);
  std::map<long, std::string> files;
  // Collected by index, because with two songs at a time the order of the start lines is not
  // fixed.
  for (const auto& s : starts) files[s.index] = s.file;
  EXPECT_EQ(files, (std::map<long, std::string>{{1, song.string()}, {2, long_song.string()}, {3, bad.string()}}));
  for (const auto& e : r.events) {
    const bool per_file = e.event != "meta" && e.event != "batch_complete";
    // A line with current counts percent, so its total is 100; other lines about a song carry the
    // number of songs, 3.
    if (per_file && !e.current) {
      EXPECT_EQ(e.total, 3) << e.line;
    }
  }

  auto done = r.of("done");
  ASSERT_EQ(done.size(), 1u) << r.result.out;
  const auto& d = done[0];
  EXPECT_EQ(d.index, 1);
  EXPECT_EQ(d.output, (out_dir / "a song (clean).mp3").string());
  EXPECT_EQ(d.ai_status, "disabled");
  // ASSERT rather than EXPECT, since the lines below index into the list.
  ASSERT_EQ(d.words_muted, 2) << d.line;
  ASSERT_EQ(d.flagged_words.size(), 2u);
  EXPECT_EQ(d.flagged_words[0].word, "damn");
  EXPECT_EQ(d.flagged_words[1].word, "shit");
  EXPECT_EQ(d.flagged_words[0].action, "mute");
  EXPECT_NEAR(d.duration_sec, truth.seconds, 0.2);
  EXPECT_EQ(r.events.back().total_words_muted, 2);

  auto errors = r.of("error");
  ASSERT_EQ(errors.size(), 2u);
  for (const auto& e : errors) {
    // The two failures may arrive in either order, so they are told apart by index: 2 is the long
    // song, 3 the file that is not audio.
    if (e.index == 2) {
      EXPECT_EQ(e.backend_code, "SONG_TOO_LONG") << e.line;
      EXPECT_EQ(e.stage, "song_too_long");
      // The limit in the message comes from the plan set through the service above.
      EXPECT_NE(e.error.find("1-minute"), std::string::npos) << e.error;
    } else {
      EXPECT_EQ(e.index, 3);
      EXPECT_EQ(e.stage, "reading") << e.line;
      EXPECT_TRUE(e.backend_code.empty());
    }
  }
  // Rendering reports whole percents of 100.
  bool rendered = false;
  for (const auto& e : r.of("progress"))
    if (e.stage == "rendering" && e.current) {
      rendered = true;
      EXPECT_EQ(e.total, 100);
      EXPECT_EQ(e.index, 1);
    }
  EXPECT_TRUE(rendered);

  // Silent where the listed words were sung, the music still there elsewhere; tags kept.
  auto samples = testing::decode_f32(d.output);
  auto source = testing::decode_f32(song);
  for (const auto& w : d.flagged_words) {
    // Drawn in by 10 ms at each end, so sound that spills over the edges of the cut does not
    // count.
    EXPECT_LT(rms(samples, w.start + 0.01, w.end - 0.01), 1e-3) << w.word;
    // The source has to be audible in the same span; otherwise silence in the output would prove
    // nothing.
    EXPECT_GT(rms(source, w.start, w.end), 1e-2) << w.word;
  }
  // Index 1 is "river", a word that is not listed and must still be heard.
  EXPECT_GT(rms(samples, truth.starts[1], truth.starts[1] + 0.3), 1e-2);
  EXPECT_EQ(id3_block(d.output), tags);
  for (const auto& left : fs::directory_iterator(tmp / "scratch")) ADD_FAILURE() << "left behind: " << left.path();
  // The one cleaned song is the only entry: neither failed song leaves a file.
  EXPECT_EQ(std::distance(fs::directory_iterator(out_dir), fs::directory_iterator()), 1);
  // The key is given only through the environment and appears nowhere the tool writes.
  EXPECT_EQ(r.result.out.find(key), std::string::npos);
  EXPECT_EQ(r.result.err_text.find(key), std::string::npos);
}

TEST_F(BatchTool, StdinDryRunAndOwnWordList) {
  auto song = scripted_song("one.wav", {{"hello", 0.5}, {"damn", 1.5}, {"bright", 2.5}, {"world", 3.0}});
  auto other = scripted_song("two.wav", {{"hello", 0.5}, {"damn", 1.5}, {"bright", 2.5}, {"world", 3.0}});
  // Listing the bytes is enough: the scripted job answers the same words for both.
  auto by_args = run({"clean", other.string(), song.string(), song.string(), "--json", "--dry-run"});
  // The same two songs as a list on standard input, with a CRLF ending, a blank line and a
  // duplicate, all of which must make no difference.
  auto by_stdin = run({"clean", "--stdin", "--json", "--dry-run"}, song.string() + "\r\n" + other.string() + "\n\n" +
                                                                       other.string() + "\n");
  EXPECT_EQ(by_args.exit_code(), 0) << by_args.result.err_text;
  EXPECT_EQ(by_stdin.exit_code(), 0) << by_stdin.result.err_text;
  // Progress lines are dropped, as their number can vary between runs, and the rest are sorted, as
  // songs may finish in any order.
  auto key_lines = [](const ToolRun& r) {
    std::vector<std::string> out;
    for (const auto& e : r.events)
      if (e.event != "progress") out.push_back(e.event + " " + std::to_string(e.index) + " " + e.file);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(key_lines(by_args), key_lines(by_stdin));
  ASSERT_EQ(by_args.of("done").size(), 2u);
  for (const auto& d : by_args.of("done")) {
    EXPECT_TRUE(d.output.empty()) << d.line;
    // The word is flagged but nothing is rendered, so none counts as muted.
    EXPECT_EQ(d.words_muted, 0);
    ASSERT_EQ(d.flagged_words.size(), 1u) << d.line;
    EXPECT_EQ(d.flagged_words[0].word, "damn");
  }
  // A dry run writes nothing.
  EXPECT_FALSE(fs::exists(tmp / "one (clean).mp3"));
  EXPECT_FALSE(fs::exists(tmp / "two (clean).mp3"));

  // Its own list replaces the account's, phrases included; the suffix names the output.
  testing::write_text(tmp / "words.txt", "Bright World\nhello\n");
  // The phrase "Bright World" matches two neighbouring words, and each is reported on its own;
  // "damn" is not in this list and stays. The equals sign keeps a suffix that starts with a dash
  // attached to its option.
  auto own = run({"clean", song.string(), "--json", "--badwords-file", (tmp / "words.txt").string(),
                  "--output-suffix=-radio", "--effect", "beep"});
  EXPECT_EQ(own.exit_code(), 0) << own.result.err_text;
  auto done = own.of("done");
  ASSERT_EQ(done.size(), 1u) << own.result.out;
  std::vector<std::string> flagged;
  for (const auto& w : done[0].flagged_words) flagged.push_back(w.word + ":" + w.action);
  EXPECT_EQ(flagged, (std::vector<std::string>{"hello:beep", "bright:beep", "world:beep"}));
  // Without an output folder the result goes beside the source, and a WAV source still gives an
  // MP3.
  EXPECT_EQ(done[0].output, (tmp / "one-radio.mp3").string());
  EXPECT_TRUE(fs::exists(tmp / "one-radio.mp3"));

  // An empty suffix beside an MP3 source would name the source itself: refused, source kept.
  const std::string before = testing::read_text(tmp / "one-radio.mp3");
  auto same = run({"clean", (tmp / "one-radio.mp3").string(), "--json", "--output-suffix="});
  EXPECT_EQ(same.exit_code(), 1);
  ASSERT_EQ(same.of("error").size(), 1u) << same.result.out;
  EXPECT_NE(same.of("error")[0].error.find("would replace the source"), std::string::npos);
  EXPECT_EQ(testing::read_text(tmp / "one-radio.mp3"), before);
}

TEST_F(BatchTool, AiReviewFallsBackToTheWordList) {
  auto song = scripted_song("song.wav", {{"hello", 0.5}, {"damn", 1.5}, {"world", 2.5}});
  auto reviewed = run({"clean", song.string(), "--json", "--dry-run", "--ai-review"});
  EXPECT_EQ(reviewed.exit_code(), 0) << reviewed.result.err_text;
  ASSERT_EQ(reviewed.of("done").size(), 1u) << reviewed.result.out;
  auto d = reviewed.of("done")[0];
  EXPECT_EQ(d.ai_status, "completed") << d.line;
  ASSERT_EQ(d.flagged_words.size(), 1u) << d.line;
  EXPECT_EQ(d.flagged_words[0].word, "damn");
  EXPECT_FALSE(d.flagged_words[0].ai_reason.empty());
  bool reviewing = false;
  for (const auto& e : reviewed.of("progress")) reviewing |= e.stage == "reviewing";
  EXPECT_TRUE(reviewing);

  // Set after the first run, which needs a working review; from here the review endpoint answers
  // with status 500.
  fault({{"endpoint", "review"}, {"status", 500}, {"count", 5}});
  auto fallback = run({"clean", song.string(), "--json", "--dry-run", "--ai-review"});
  // A failed review does not fail the song: the word list decides alone and the status stays 0.
  EXPECT_EQ(fallback.exit_code(), 0) << fallback.result.err_text;
  ASSERT_EQ(fallback.of("done").size(), 1u) << fallback.result.out;
  d = fallback.of("done")[0];
  EXPECT_EQ(d.ai_status, "fallback") << d.line;
  EXPECT_NE(d.ai_error.find("500"), std::string::npos) << d.ai_error;
  ASSERT_EQ(d.flagged_words.size(), 1u);
  EXPECT_EQ(d.flagged_words[0].word, "damn");
  // The reason comes from the review, so a word found by the list alone has none.
  EXPECT_TRUE(d.flagged_words[0].ai_reason.empty());
}

TEST_F(BatchTool, InstrumentalPiecesAndTheirFallback) {
  // Instruments hard left and right, a centred "voice" tone only inside the words.
  const double voice_hz = 1500;
  const std::vector<std::pair<double, double>> spans = {{1.0, 1.4}, {2.0, 2.4}};
  std::string voice = "0";
  // Each term is 1 inside its span and 0 outside, so the sum switches the tone on and off. The
  // first adds +between(t\,1.00\,1.40); the backslashes keep FFmpeg from reading the commas as
  // separators between filters.
  for (const auto& [a, b] : spans) voice += format("+between(t\\,%.2f\\,%.2f)", {a, b});
  const std::string mid = format("0.25*sin(2*PI*%.0f*t)*(%s)", {voice_hz, voice});
  auto song = tmp / "voice.wav";
  // The bar separates the channels: 330 Hz on the left, 523.25 Hz on the right, and the switched
  // 1500 Hz tone equally in both.
  testing::ffmpeg({"-f", "lavfi", "-i",
                   format("aevalsrc=0.25*sin(2*PI*330*t)+%s|0.25*sin(2*PI*523.25*t)+%s:s=44100:d=3.2", {mid, mid}),
                   song.string()});
  json words = json::array();
  for (const auto& [a, b] : spans) words.push_back({{"word", "damn"}, {"start", a}, {"end", b}, {"confidence", 0.9}});
  fault({{"endpoint", "job"}, {"kind", "result"}, {"resultText", "damn damn"}, {"words", words}, {"count", 20}});

  auto r = run({"clean", song.string(), "--json", "--effect", "instrumental"});
  EXPECT_EQ(r.exit_code(), 0) << r.result.err_text;
  ASSERT_EQ(r.of("done").size(), 1u) << r.result.out;
  EXPECT_TRUE(r.of("instrumental_fallback").empty()) << r.result.out;
  bool preparing = false;
  for (const auto& e : r.of("progress")) preparing |= e.stage == "preparing_instrumental";
  EXPECT_TRUE(preparing);
  const auto clean = testing::decode_f32(r.of("done")[0].output);
  const auto orig = testing::decode_f32(song);
  // Asks for a drop of at least 20 dB, a tenth of the amplitude. The 30 ms taken off each end
  // leave 0.34 seconds of a 0.4-second word.
  for (const auto& [a, b] : spans)
    EXPECT_LT(mid_tone_db(clean, voice_hz, a + 0.03, b - 0.03), mid_tone_db(orig, voice_hz, a + 0.03, b - 0.03) - 20);
  for (const auto& left : fs::directory_iterator(tmp / "scratch")) ADD_FAILURE() << "left behind: " << left.path();

  // A piece the service could not make: that word is muted, counted and explained.
  fault({{"endpoint", "instrumental-pieces"}, {"kind", "failed"}, {"words", {0}}});
  // Its own suffix gives this run an output name apart from the first run's.
  auto failed = run({"clean", song.string(), "--json", "--effect", "instrumental", "--output-suffix=-b"});
  EXPECT_EQ(failed.exit_code(), 0) << failed.result.err_text;
  auto fallback = failed.of("instrumental_fallback");
  ASSERT_EQ(fallback.size(), 1u) << failed.result.out;
  EXPECT_EQ(fallback[0].index, 1);
  EXPECT_EQ(fallback[0].count, 1);
  EXPECT_EQ(fallback[0].reason, "separation_failed");
  ASSERT_EQ(failed.of("done").size(), 1u);
  // Both words count: one replaced by its piece, the other muted because its piece failed.
  EXPECT_EQ(failed.of("done")[0].words_muted, 2);
  const auto muted = testing::decode_f32(failed.of("done")[0].output);
  // The rule named word 0, so it is the first span that must be silent.
  EXPECT_LT(rms(muted, spans[0].first + 0.01, spans[0].second - 0.01), 1e-3);
}

TEST_F(BatchTool, RelativePathsThatLookLikeOptionsOrAddresses) {
  // Named from the song's folder, as a person types them: an option's dash, a protocol's colon,
  // a byte that is not UTF-8 (named in the lines in the text form that gives it back).
  for (const char* name : {"-dash.mp3", "Intro: Song.mp3", "caf\xE9.mp3"}) {
    SCOPED_TRACE(name);
    scripted_song(name, {{"hello", 0.5}, {"damn", 1.5}, {"world", 2.5}});
    // The bare -- ends the options, so "-dash.mp3" is read as a file name. Running in the song's
    // folder lets the name be passed without a directory.
    auto r = run({"clean", "--json", "--", name}, std::nullopt, true, tmp.path());
    EXPECT_EQ(r.exit_code(), 0) << r.result.err_text;
    auto done = r.of("done");
    ASSERT_EQ(done.size(), 1u) << r.result.out << r.result.err_text;
    // For the third name the byte E9 appears as U+FFFD followed by the characters E9.
    EXPECT_EQ(done[0].file, bytes_to_text(name));
    const std::string out = fs::path(name).stem().string() + " (clean).mp3";
    EXPECT_EQ(done[0].output, bytes_to_text(out));
    // The text form must lead back to the exact bytes on disk, or a reader of the lines could not
    // open the file.
    EXPECT_EQ(text_to_bytes(done[0].output), out);
    EXPECT_EQ(done[0].words_muted, 1);
    const auto samples = testing::decode_f32(tmp / out);
    // "damn" runs from 1.5 to 1.9 seconds, less 10 ms at each end; the stretch before it must
    // still sound.
    EXPECT_LT(rms(samples, 1.51, 1.89), 1e-3);
    EXPECT_GT(rms(samples, 0.5, 1.3), 1e-2);
  }
}

TEST_F(BatchTool, WordWithoutTimeSpanIsNotCountedAsMuted) {
  // The render cannot place a word whose end is not after its start.
  json words = json::array({{{"word", "damn"}, {"start", 1.0}, {"end", 1.4}, {"confidence", 0.9}},
                            {{"word", "damn"}, {"start", 2.0}, {"end", 2.0}, {"confidence", 0.9}},
                            {{"word", "damn"}, {"start", 3.0}, {"end", 2.5}, {"confidence", 0.9}}});
  fault({{"endpoint", "job"}, {"kind", "result"}, {"resultText", "damn damn damn"}, {"words", words}, {"count", 20}});
  auto song = tmp / "spans.wav";
  testing::make_bed(song, 4, 0.3);
  auto r = run({"clean", song.string(), "--json"});
  EXPECT_EQ(r.exit_code(), 0) << r.result.err_text;
  auto done = r.of("done");
  ASSERT_EQ(done.size(), 1u) << r.result.out;
  EXPECT_EQ(done[0].flagged_words.size(), 3u);
  // Of the three words only the first ends after it starts, 1.4 against 1.0. All three stay in the
  // flagged list, and the 2 left over are reported on standard error.
  EXPECT_EQ(done[0].words_muted, 1) << done[0].line;
  EXPECT_EQ(r.events.back().total_words_muted, 1);
  EXPECT_NE(r.result.err_text.find("2 flagged word(s) left unedited"), std::string::npos) << r.result.err_text;
}

TEST_F(BatchTool, AnOutputNameTooLongIsRefusedBeforeTheTranscription) {
  auto song = scripted_song("s.wav", {{"hello", 0.5}, {"damn", 1.5}});
  // Reads the account's balance from the service, to show that a refused song costs nothing.
  auto credits = [&] { return svc->api("GET", "/api/protected/limits", key).json_body()["credits"].get<int64_t>(); };
  const int64_t before = credits();
  // "s" + suffix + ".mp3": 256 bytes does not fit; 250 fits, but its partial file's name
  // (17 bytes more) does not; in a folder still to be made, the same is measured.
  struct Case {
    std::string suffix, output_dir;
  } cases[] = {{std::string(251, 'x'), ""}, {std::string(245, 'x'), ""}, {std::string(245, 'x'), (tmp / "new" / "sub").string()}};
  // A file name on common Linux file systems holds at most 255 bytes. The suffix of 245 gives 1 +
  // 245 + 4 = 250, but 250 + 17 = 267 for the partial file.
  for (const auto& c : cases) {
    std::vector<std::string> args{"clean", song.string(), "--json", "--output-suffix=" + c.suffix};
    if (!c.output_dir.empty()) args.insert(args.end(), {"--output-dir", c.output_dir});
    auto r = run(args);
    SCOPED_TRACE(format("suffix of %d bytes in %q", {c.suffix.size(), c.output_dir}));
    EXPECT_EQ(r.exit_code(), 1) << r.result.out;
    auto err = r.of("error");
    ASSERT_EQ(err.size(), 1u) << r.result.out;
    EXPECT_EQ(err[0].stage, "output");
    EXPECT_NE(err[0].error.find("too long"), std::string::npos) << err[0].error;
    // The refusal has to come before the transcription starts, which the unchanged balance below
    // confirms.
    for (const auto& e : r.of("progress")) EXPECT_NE(e.stage, "transcribing");
  }
  // Measuring the name for a folder that does not exist yet must not create that folder.
  EXPECT_FALSE(fs::exists(tmp / "new"));
  EXPECT_EQ(credits(), before);
}

TEST_F(BatchTool, StalePartialOutputsOfAKilledRunAreRemoved) {
  auto song = scripted_song("s.wav", {{"hello", 0.5}, {"damn", 1.5}});
  const auto hours_ago = [](const fs::path& p, int h) {
    // Written first and dated afterwards, since writing sets the time to now.
    testing::write_text(p, "partial");
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(h));
  };
  // A partial file is named with a dot, the output's stem, ".part-" and ten characters, which are
  // the 17 extra bytes counted in the test before. At two hours old it is taken for abandoned.
  const fs::path stale = tmp / ".s (clean).part-abcdefghij.mp3";
  const fs::path fresh = tmp / ".s (clean).part-0123456789.mp3";  // a run still writing it
  const fs::path other = tmp / ".t (clean).part-abcdefghij.mp3";  // another output's
  // Old enough, but its tag has 7 characters instead of 10, so it is not taken for the tool's own
  // file.
  const fs::path like = tmp / ".s (clean).part-notours.mp3";
  hours_ago(stale, 2);
  hours_ago(fresh, 0);
  hours_ago(other, 2);
  hours_ago(like, 2);
  auto r = run({"clean", song.string(), "--json"});
  EXPECT_EQ(r.exit_code(), 0) << r.result.out;
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(like));
  EXPECT_TRUE(fs::exists(tmp / "s (clean).mp3"));
}

TEST_F(BatchTool, UsageErrors) {
  // The file is not created: each case must be refused for its arguments before the song matters.
  auto song = tmp / "x.wav";
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"clean", "--json"}, "no input files"},
      {{"clean", song.string(), "--effect", "loud"}, "--effect"},
      {{"clean", song.string(), "--provider", "other"}, "--provider"},
      {{"clean", song.string(), "--concurrency", "0"}, "--concurrency"},
      {{"clean", song.string(), "--badwords-file", (tmp / "missing.txt").string()}, "word list"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    // Status 2 is for wrong usage, apart from 1 for songs that failed, and no event is written.
    EXPECT_EQ(r.exit_code(), 2) << join(c.args, " ");
    EXPECT_NE(r.result.err_text.find(c.says), std::string::npos) << r.result.err_text;
    EXPECT_TRUE(r.events.empty());
  }
  // Hides the key set by the fixture, so it stands after the cases above, which must fail for
  // their own reasons.
  testing::ScopedEnv no_key("TESSARO_API_KEY", std::nullopt);
  auto r = run({"clean", song.string()});
  EXPECT_EQ(r.exit_code(), 2);
  EXPECT_NE(r.result.err_text.find("TESSARO_API_KEY"), std::string::npos);
  // Still without a key: help has to work before anything is configured.
  auto help = run({"clean", "--help"}, std::nullopt, false);
  EXPECT_EQ(help.exit_code(), 0);
  for (const char* part : {"TESSARO_API_KEY", "batch_complete", "Exit status", "--output-suffix"})
    EXPECT_NE(help.result.out.find(part), std::string::npos) << part;
}

TEST_F(BatchTool, SigtermDuringRenderLeavesNothingBehind) {
  // Three minutes of sound with words near both ends, so the render lasts long enough for the
  // signal to arrive in the middle of it.
  auto song = scripted_song("long.wav", {{"damn", 1.0}, {"damn", 170.0}}, 180);
  auto out_dir = tmp / "out";
  // The process is started directly here and not through run(), so the scratch folder has to be
  // set again.
  testing::ScopedEnv scratch("TMPDIR", (tmp / "scratch").string());
  platform::SpawnOptions o;
  o.argv = {tool_binary().string(), "clean", song.string(), "--json", "--output-dir", out_dir.string(),
            "--effect", "beep"};
  auto p = platform::Process::spawn(o);
  ASSERT_TRUE(p) << p.error().text();
  auto& proc = **p;
  // Standard error is emptied on its own thread; if its pipe filled up, the tool would block while
  // the loop below waits for standard output.
  std::thread drain([&proc] {
    char buf[4096];
    while (true) {
      auto n = proc.read_stderr(buf, sizeof buf);
      if (!n || *n == 0) return;
    }
  });
  std::string out, pending;
  std::vector<int> children;
  bool signalled = false;
  char buf[4096];
  while (true) {
    auto n = proc.read_stdout(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
    // Searches all the output so far and not just the last chunk, because a read can end in the
    // middle of a line.
    if (!signalled && out.find("\"stage\":\"rendering\",\"current\"") != std::string::npos) {
      // The FFmpeg children running now must be gone afterwards.
      std::ifstream f("/proc/" + std::to_string(proc.pid()) + "/task/" + std::to_string(proc.pid()) + "/children");
      int pid = 0;
      while (f >> pid) children.push_back(pid);
      // Linux lists children under the thread that started them, so each thread of the tool is
      // looked at. The main thread is read twice, and a repeated process number does no harm
      // below.
      for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(proc.pid()) + "/task")) {
        std::ifstream cf(t.path() / "children");
        while (cf >> pid) children.push_back(pid);
      }
      ::kill(proc.pid(), SIGTERM);
      // The signal is sent once, but reading goes on until the end of the output, so the closing
      // events are collected too.
      signalled = true;
    }
  }
  auto status = proc.wait();
  drain.join();
  // Checked after the join, since leaving the test with the thread still joinable would end the
  // process.
  ASSERT_TRUE(signalled) << out;
  EXPECT_TRUE(status.exited) << status.text();
  // 128 plus 15, the number of SIGTERM. The process must end by its own exit with this status, not
  // be killed by the signal.
  EXPECT_EQ(status.code, 143);
  EXPECT_FALSE(children.empty());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int c : children) {
    // Signal 0 delivers nothing and just tests whether the process exists. The 5-second deadline
    // is shared by all the children, not given to each.
    while (::kill(c, 0) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(::kill(c, 0), 0) << "child " << c << " still running";
  }
  // The folder may not have been created yet when the signal came, so a missing one counts as
  // empty.
  EXPECT_TRUE(!fs::exists(out_dir) || fs::is_empty(out_dir));
  EXPECT_TRUE(fs::is_empty(tmp / "scratch"));
  auto events = testing::decode_tool_events(out);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().event, "batch_complete");
  // The interrupted song counts as failed and has its own error event with the reason "cancelled",
  // and the closing event is still written last.
  EXPECT_EQ(events.back().failed, 1);
  bool cancelled = false;
  for (const auto& e : events) cancelled |= e.event == "error" && e.reason == "cancelled";
  EXPECT_TRUE(cancelled) << out;
}

}  // namespace
}  // namespace tessaro
