// The editor's transcription against the real local service: refusals, queueing, upload
// rounds, polling, stall detection, the instrumental session.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "app/app.h"
#include "app/process_state.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "bridge/in_process.h"
#include "cloud/httpretry.h"
#include "cloud/transcription.h"
#include "render/decode_cache.h"
#include "spoken_song.h"
#include "service_test.h"
#include "support/test_support.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the editor's transcription against the local service and checks the returned words, the
// error sentences, the status and log lines and the waits that were asked for. Most tests call
// through an in-process bridge to a new app made by editor(); some call the cloud function
// directly to see its raw result or error. Faults, capacity and plan are scripted on the service
// first, because the call consumes them as it goes. Status lines, log lines and waits are appended
// by callbacks under the inherited mutex, so a test must release it before starting another call.
class Transcription : public testing::ServiceTest {
 protected:
  // Real sleeps are cut to 40 ms; the recorded waits keep their full length.
  Transcription() : ServiceTest(40ms) {}
  // Keeps a song limit set in the surrounding environment from changing the results.
  testing::ScopedEnv no_limit_env{"TESSARO_MAX_SONG_MINUTES", std::nullopt};
  std::vector<std::string> lines, statuses;

  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    // The hook captures this fixture; the base's TearDown removes it before the fixture is
    // destroyed.
    cloud::httpretry::set_log_hook([this](const std::string& l) {
      std::lock_guard g(mu);
      lines.push_back(l);
    });
  }
  void TearDown() override {
    // Removed here because the base does not know this hook, and in TearDown so that it also
    // happens after a failed ASSERT.
    cloud::set_job_clock_hook(nullptr);
    ServiceTest::TearDown();
  }

  // A short song whose job completes with the given words, without running recognition.
  fs::path quick_song(const std::string& name, json words = nullptr, double seconds = 3) {
    auto p = tmp / name;
    testing::make_bed(p, seconds, 0.3);
    if (words.is_null()) words = json::array({{{"word", "hello"}, {"start", 0.5}, {"end", 0.9}, {"confidence", 0.9}}});
    // The result is scripted before the path is returned, so it meets the next job to run.
    fault({{"endpoint", "job"}, {"kind", "result"}, {"resultText", "hello"}, {"words", words}});
    return p;
  }

  // Held through a unique_ptr, so the members keep their addresses once editor() has returned.
  // They are destroyed in reverse order, the app last.
  struct Call {
    std::unique_ptr<app::App> app;
    bridge::MethodTable table;
    std::shared_ptr<bridge::InProcessBridge> bridge;
  };
  // Each call gives a new app without a session, but all of them report into the fixture's one
  // list of statuses.
  std::unique_ptr<Call> editor() {
    auto c = std::make_unique<Call>();
    c->app = std::make_unique<app::App>();
    c->app->tools.search_path = "/usr/bin";
    c->app->bind(c->table);
    c->bridge = std::make_shared<bridge::InProcessBridge>(c->table);
    c->app->attach_shell(c->bridge);
    c->bridge->on("transcription:status", [this](const json& d) {
      std::lock_guard l(mu);
      statuses.push_back(d.get<std::string>());
    });
    return c;
  }
  bridge::CallOutcome transcribe(Call& c, const fs::path& song, const std::string& api_key, int limit = 0) {
    // The base URL ends in a slash here, while several direct calls pass it without one, so both
    // forms are covered.
    return c.bridge->call("main.App.TranscribeWithTessaro", json::array({song.string(), api_key, svc->url() + "/", limit}));
  }
};

TEST_F(Transcription, KnownLyricsComeBackAsTimedWordsWithASession) {
  std::vector<std::string> words = {"morning", "light", "river", "golden"};
  auto song = tmp / "spoken.wav";
  auto truth = testing::make_spoken_song(tmp.path(), song, words, 0.25);
  // The lyrics are filed under the SHA-256 of the song's bytes, so the file must be finished first
  // and stay unchanged until it is transcribed.
  auto lyric = svc->control("POST", "/control/lyrics",
                            {{"fileHash", hex_encode(sha256(testing::read_text(song)))}, {"text", "morning light river golden"}});
  ASSERT_EQ(lyric.status, 200) << lyric.body;
  auto c = editor();
  auto out = transcribe(*c, song, key, 10);
  ASSERT_TRUE(out.ok()) << out.error;
  const json& t = out.result;
  // The loop below indexes both lists together, so a different count has to end the test here.
  ASSERT_EQ(t["words"].size(), words.size()) << t.dump();
  for (size_t i = 0; i < words.size(); ++i) {
    EXPECT_EQ(t["words"][i]["word"], words[i]);
    EXPECT_NEAR(t["words"][i]["start"].get<double>(), truth.starts[i], 0.15) << words[i];
    // An action is the user's later choice, so a fresh transcript must not carry one.
    EXPECT_FALSE(t["words"][i].contains("action"));
  }
  // The local service offers instrumental pieces on the seeded plan.
  EXPECT_EQ(t["instrumentalState"], "available");
  EXPECT_EQ(t["sessionId"].get<std::string>().size(), 32u);
  auto session = c->app->current_instrumental_session();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->path, song.string());
  EXPECT_EQ(session->hash, hex_encode(sha256(testing::read_text(song))));
  EXPECT_EQ(session->words.size(), words.size());
  std::lock_guard l(mu);
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Transcribing with Tessaro\u2026"), statuses.end())
      << join(statuses, "|");
}

TEST_F(Transcription, TheSongDecodesWhileItIsTranscribedForItsFirstExport) {
  // The editor's FFmpeg logs each run: "decode" for a song's decode, "encode" for an encoder.
  auto bin = tmp / "bin";
  fs::create_directories(bin);
  auto runs = tmp / "runs";
  // The wrapper tells the two uses apart by their arguments: an encoder reads its audio from
  // standard input, named pipe:0, and a decode does not. It then hands the same arguments to the
  // real FFmpeg, so the results are genuine.
  testing::write_text(bin / "ffmpeg",
                      "#!/bin/sh\ncase \"$*\" in *pipe:0*) echo encode;; *) echo decode;; esac >> '" + runs.string() +
                          "'\nexec /usr/bin/ffmpeg \"$@\"\n",
                      0755);
  // The app's search path will hold only this folder, so ffprobe has to be found here too.
  fs::create_symlink("/usr/bin/ffprobe", bin / "ffprobe");
  // The decode cache outlives a single app, so an entry left from before could hide a missing
  // decode. It is emptied again at the end.
  render::forget_decodes();
  auto song = quick_song("export.wav", nullptr, 4);
  auto c = editor();
  c->app->tools.search_path = bin.string();
  auto out = transcribe(*c, song, key);
  ASSERT_TRUE(out.ok()) << out.error;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // The decode runs beside the transcription and may finish after it, so the test polls for up to
  // 60 s.
  while (!render::cached_decode(song, true) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(render::cached_decode(song, true)) << "decoded while the song was transcribed";
  // Exactly one line: the song was decoded once and nothing has been encoded yet.
  EXPECT_EQ(testing::read_text(runs), "decode\n");

  json words = json::array({{{"word", "hello"}, {"start", 0.5}, {"end", 0.9}, {"confidence", 0.9}, {"action", "beep"}}});
  auto exported = tmp / "export (clean).mp3";
  auto r = c->bridge->call("main.App.ProcessAudio", json::array({song.string(), exported.string(), words, "mp3"}));
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(testing::read_text(runs), "decode\nencode\n") << "the first export only encodes";
  // Samples are interleaved stereo, so 4 s is 352800 floats: halved and divided by 44100 gives 4.
  // The margin allows for the encoder's padding.
  EXPECT_NEAR(testing::decode_f32(exported).size() / 2.0 / 44100, 4, 0.06);
  render::forget_decodes();
}

TEST_F(Transcription, QueuedPrepareIsResumedAndReported) {
  auto song = quick_song("queued.wav");
  // The first two prepares are answered as queued, which gives the two waits checked below.
  ASSERT_EQ(svc->control("POST", "/control/capacity", {{"queuePrepares", 2}}).status, 200);
  auto c = editor();
  auto out = transcribe(*c, song, key);
  ASSERT_TRUE(out.ok()) << out.error;
  std::lock_guard l(mu);
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses[0], "Waiting for Tessaro transcription capacity\u2026");
  EXPECT_EQ(statuses[1], "Transcribing with Tessaro\u2026");
  // Two queued answers but one log line: the queue is announced once, not at every retry.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[transcription] provider=tessaro status=queued waiting for capacity"), 1);
  ASSERT_GE(waits.size(), 2u);
  // The waits grow from 5 s to 10 s; these are the requested lengths, not the shortened sleeps.
  EXPECT_EQ(waits[0], std::chrono::nanoseconds(5s));
  EXPECT_EQ(waits[1], std::chrono::nanoseconds(10s));
}

TEST_F(Transcription, FailedFirstUploadIsRetriedWithANewPrepare) {
  auto song = quick_song("upload.wav");
  // The rule is used up by one upload, so the second attempt goes through.
  fault({{"endpoint", "upload"}, {"status", 500}, {"count", 1}});
  cloud::TranscribeOptions o;
  auto r = cloud::transcribe_audio_with_tessaro_backend_progress(Context::background(), song, key, svc->url(), o);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->upload_id.empty());
  EXPECT_EQ(r->words.size(), 1u);
  std::lock_guard l(mu);
  // One attempt line in all shows that only the first upload failed.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& s) { return s.starts_with("[transcription] provider=tessaro upload attempt "); }), 1);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[transcription] provider=tessaro upload attempt 1 failed: audio upload failed (HTTP 500)"), lines.end());
}

TEST_F(Transcription, CachedStartIsStillPolled) {
  auto song = quick_song("cached.wav");
  cloud::TranscribeOptions o;
  ASSERT_TRUE(cloud::transcribe_audio_with_tessaro_backend_progress(Context::background(), song, key, svc->url(), o));
  {
    // The lock has its own scope because the sleep hook takes the same mutex during the next call,
    // which would deadlock.
    std::lock_guard l(mu);
    waits.clear();
  }
  // The same bytes again: the service answers start with a completed, cached job.
  auto again = cloud::transcribe_audio_with_tessaro_backend_progress(Context::background(), song, key, svc->url(), o);
  // No new result is scripted for this run, so its text has to come from the job completed before.
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->text, "hello");
  std::lock_guard l(mu);
  ASSERT_FALSE(waits.empty());
  EXPECT_EQ(waits.back(), std::chrono::nanoseconds(2s));  // one poll, 2 s after start
}

TEST_F(Transcription, RefusalsBecomeOneSentence) {
  // A null rule scripts no fault, and an empty key_override uses the real key. A count of 50 is
  // there to outlast the retries. For DAILY_SONG_LIMIT the service's message is trimmed and
  // followed by the upgrade hint; if it is blank, the general account sentence is used, as it is
  // for INSUFFICIENT_CREDITS even with a message.
  struct Case {
    json rule;
    std::string key_override;
    std::string want;
  } cases[] = {
      // Answers that came are never put down to the connection.
      {{{"endpoint", "job"}, {"kind", "review"}}, "",
       "transcription requires Tessaro manual review; it was not resubmitted automatically"},
      {{{"endpoint", "job"}, {"kind", "fail"}, {"errorMessage", "The speech engine stopped."}}, "", "The speech engine stopped."},
      {{{"endpoint", "job"}, {"kind", "fail"}, {"errorMessage", ""}}, "", "Tessaro could not transcribe this track."},
      {{{"endpoint", "status"}, {"status", 503}, {"count", 50}}, "",
       "Tessaro did not return a completed transcript: the service failed (HTTP 503). Try again later."},
      {{{"endpoint", "status"}, {"kind", "malformed"}, {"count", 50}}, "",
       "Tessaro did not return a completed transcript: its answer could not be read. Try again later."},
      {{{"endpoint", "upload"}, {"status", 500}, {"count", 50}}, "",
       "Tessaro did not return a completed transcript: the service failed (HTTP 500). Try again later."},
      {{{"endpoint", "prepare"}, {"status", 402}, {"body", {{"code", "DAILY_SONG_LIMIT"}, {"message", " You used today's 3 songs. "}}}}, "",
       "You used today's 3 songs. Upgrade for more songs."},
      {{{"endpoint", "prepare"}, {"status", 402}, {"body", {{"code", "DAILY_SONG_LIMIT"}, {"message", ""}}}}, "",
       "Your Tessaro account cannot cover transcription for this track."},
      {{{"endpoint", "start"}, {"status", 402}, {"body", {{"code", "INSUFFICIENT_CREDITS"}, {"message", "No credits."}}}}, "",
       "Your Tessaro account cannot cover transcription for this track."},
      {{{"endpoint", "prepare"}, {"status", 422}, {"body", {{"error", {{"code", "SONG_TOO_LONG"}, {"message", "Too long: the service says so."}}}}}}, "",
       "Too long: the service says so."},
      {{{"endpoint", "status"}, {"status", 403}}, "", "Tessaro rejected the API key. Check your account settings."},
      {nullptr, "not-a-real-key", "Tessaro rejected the API key. Check your account settings."},
  };
  auto song = tmp / "refused.wav";
  testing::make_bed(song, 3, 0.3);
  for (const auto& c : cases) {
    // Rules with a high count are not used up by their own case, so they are removed before the
    // next one.
    ASSERT_EQ(svc->control("DELETE", "/control/faults").status, 200);
    if (!c.rule.is_null()) fault(c.rule);
    auto e = editor();
    auto out = transcribe(*e, song, c.key_override.empty() ? key : c.key_override);
    EXPECT_EQ(out.error, c.want) << c.rule.dump();
  }
  // Nothing came back at all (no service listens there): the connection is the likely cause.
  {
    ASSERT_EQ(svc->control("DELETE", "/control/faults").status, 200);
    auto e = editor();
    // With no HTTP answer there is no status to report, which sets this sentence apart from the
    // 503 and 500 cases above.
    auto none = e->bridge->call("main.App.TranscribeWithTessaro", json::array({song.string(), key, "https://127.0.0.1:9/", 10}));
    EXPECT_EQ(none.error, "Tessaro did not return a completed transcript. Check your connection and try again.");
  }
  // The core error keeps the review wording and code.
  ASSERT_EQ(svc->control("DELETE", "/control/faults").status, 200);
  fault({{"endpoint", "job"}, {"kind", "review"}, {"errorMessage", "ignored when review is required"}});
  // Called directly, because the editor shows this error without its code prefix.
  auto r = cloud::transcribe_audio_with_tessaro_backend_progress(Context::background(), song, key, svc->url(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "TRANSCRIPTION_REVIEW_REQUIRED: transcription requires Tessaro manual review; it was not resubmitted automatically");
}

TEST_F(Transcription, LocalLimitRefusesBeforeAnyUpload) {
  ASSERT_EQ(svc->control("POST", "/control/plan", {{"maxSongMinutes", 1}}).status, 200);
  auto song = tmp / "long.mp3";
  // 70 s is 1:10, just over the plan's one minute.
  testing::make_bed(song, 70, 0.3);
  fault({{"endpoint", "prepare"}, {"status", 500}});  // left in place unless a prepare arrives
  auto c = editor();
  auto out = transcribe(*c, song, key);
  EXPECT_EQ(out.error, "Too long: 1:10 is over your plan's 1-minute song limit. DJ mixes and podcasts are a planned feature.");
  // The service still lists the rule, and a prepare would have used it up, so none was sent.
  auto faults = svc->control("GET", "/control/faults").json_body();
  EXPECT_NE(faults.dump().find("prepare"), std::string::npos) << faults.dump();
}

TEST_F(Transcription, StallIsDetectedOnTheJobClock) {
  auto song = tmp / "stall.wav";
  testing::make_bed(song, 3, 0.3);
  fault({{"endpoint", "job"}, {"kind", "stall"}});
  // Shared ownership, because the hook stays installed until TearDown, after this function's
  // locals are gone.
  auto fake = std::make_shared<std::atomic<long long>>(0);
  auto origin = std::chrono::steady_clock::now();
  // Every reading moves the clock on by 200 s and returns the value before the step: 0, 200, 400
  // and so on. Five readings after the first it stands at 1000 s, past the 15 minutes (900 s),
  // without any real waiting.
  cloud::set_job_clock_hook([fake, origin] { return origin + std::chrono::seconds(fake->fetch_add(200)); });
  auto r = cloud::transcribe_audio_with_tessaro_backend_progress(Context::background(), song, key, svc->url(), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("transcription stalled: job ")) << r.error().text();
  EXPECT_TRUE(r.error().text().ends_with(" did not complete within 15m0s"));
}

TEST_F(Transcription, InputChecksComeFirst) {
  auto c = editor();
  testing::write_text(tmp / "empty.mp3", "");
  struct {
    // The first case also names a file that does not exist, so its answer shows that the key is
    // checked before the file. The key is two spaces, which counts as none.
    std::string path, key, want;
  } cases[] = {{(tmp / "x.mp3").string(), "  ", "Generate a Tessaro API key in your account settings."},
               {(tmp / "missing.mp3").string(), "k", "The original audio file could not be read."},
               {tmp.path().string(), "k", "The original audio file could not be read."},
               {(tmp / "empty.mp3").string(), "k", "The original audio file could not be read."}};
  for (auto& cs : cases) EXPECT_EQ(transcribe(*c, cs.path, cs.key).error, cs.want) << cs.path;
}

TEST_F(Transcription, FifteenMebibyteBoundaryAndSessions) {
  // A WAV of exactly 15 MiB is uploaded as it is; one byte more is compressed first.
  auto exact = tmp / "exact.wav";
  // A plain WAV header takes 44 bytes. The remaining 15728596 bytes make 3932149 frames of 4
  // bytes, about 89.16 s.
  size_t data = 15728640 - 44;
  // The duration has six decimals, finer than one frame of about 23 microseconds, so the frame
  // count comes out exact. The bitexact and metadata options keep extra chunks out of the file,
  // which would push it over the boundary.
  testing::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-ac", "2", "-t",
                   format("%.6f", {static_cast<double>(data / 4) / 44100.0}), "-c:a", "pcm_s16le", "-bitexact",
                   "-map_metadata", "-1", exact.string()});
  ASSERT_EQ(fs::file_size(exact), 15728640u);
  // One valid word, one that starts before zero and one that ends before it starts.
  json bad_words = json::array({{{"word", "ok"}, {"start", 1.0}, {"end", 1.5}, {"confidence", 1}},
                                {{"word", "early"}, {"start", -0.5}, {"end", 0.2}, {"confidence", 1}},
                                {{"word", "backwards"}, {"start", 3.0}, {"end", 2.0}, {"confidence", 1}}});
  fault({{"endpoint", "job"}, {"kind", "result"}, {"resultText", "x"}, {"words", bad_words}});
  auto c = editor();
  auto first = transcribe(*c, exact, key);
  ASSERT_TRUE(first.ok()) << first.error;
  EXPECT_EQ(first.result["words"].size(), 3u);  // all returned
  auto s1 = c->app->current_instrumental_session();
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->words.size(), 1u);  // only the valid one can be replaced later
  EXPECT_FALSE(s1->ctx->done());

  auto bigger = tmp / "bigger.wav";
  fs::copy_file(exact, bigger);
  {
    // Makes the file 15728641 bytes; the stream is closed before the song is read.
    std::ofstream(bigger, std::ios::app) << 'x';
  }
  fault({{"endpoint", "job"}, {"kind", "result"}, {"resultText", "x"}, {"words", bad_words}});
  auto second = transcribe(*c, bigger, key);
  ASSERT_TRUE(second.ok()) << second.error;
  // A song that had to be compressed gets no session, so the id stays empty while the transcript
  // itself still succeeds.
  EXPECT_EQ(second.result["instrumentalState"], "source-too-large");
  EXPECT_EQ(second.result["sessionId"], "");
  EXPECT_EQ(c->app->current_instrumental_session(), s1);  // the earlier session stays
  {
    std::lock_guard l(mu);
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Prepping your track..."), statuses.end());
  }
  // A new song that opens a session closes the previous one.
  auto third_song = quick_song("third.wav");
  auto third = transcribe(*c, third_song, key);
  ASSERT_TRUE(third.ok()) << third.error;
  // The test's own pointer keeps the old session alive, so its cancelled context can still be
  // looked at.
  EXPECT_TRUE(s1->ctx->done());
  EXPECT_NE(c->app->current_instrumental_session(), s1);
  // Closing by id: the wrong id changes nothing, an empty id from the interface neither.
  c->app->CloseEditorInstrumentalSession("");
  // The first session's id is out of date by now and must not close the third one.
  c->app->CloseEditorInstrumentalSession(first.result["sessionId"]);
  ASSERT_TRUE(c->app->current_instrumental_session());
  c->app->CloseEditorInstrumentalSession(third.result["sessionId"]);
  EXPECT_FALSE(c->app->current_instrumental_session());
}

// File names are bytes on Linux; one that is not UTF-8 (the batch tool takes names from the
// command line) still transcribes: the request carries the name with U+FFFD for the bad bytes.
TEST_F(Transcription, FileNameThatIsNotUtf8StillTranscribes) {
  // A lone 0xE9 byte followed by a space is not valid UTF-8. The space also ends the hex escape in
  // the literal.
  auto song = quick_song(std::string("caf\xe9 song.wav"));
  cloud::TranscribeOptions opts;
  opts.tools.search_path = "/usr/bin";
  // The cloud function takes the path itself, whereas a bridge call would have to carry the name
  // as JSON text.
  auto out = cloud::transcribe_audio_with_tessaro_backend_progress(Context::background(), song, key, svc->url() + "/", opts);
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_EQ(out->words.size(), 1u);
  EXPECT_EQ(out->words[0].word, "hello");
}

TEST_F(Transcription, CompressionFormats) {
  auto song = tmp / "src.wav";
  testing::make_bed(song, 2, 0.3);
  auto c = editor();
  struct {
    bool opus;
    std::string ext, codec;
  } cases[] = {{false, ".flac", "flac"}, {true, ".ogg", "opus"}};
  for (auto& cs : cases) {
    // This setting belongs to the process and not to the app, so it is put back after the loop for
    // the tests that follow.
    app::set_use_opus_uploads(cs.opus);
    auto out = c->app->compress_for_transcription(Context::background(), song);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->path().extension(), cs.ext);
    EXPECT_TRUE(out->path().filename().string().starts_with("src_fasttranscribe_"));
    auto probe = proc::run(Context::background(), {"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                                                   "stream=codec_name,sample_rate,channels", "-of", "json",
                                                   out->path().string()});
    auto s = json::parse(probe.out)["streams"][0];
    EXPECT_EQ(s["codec_name"], cs.codec);
    EXPECT_EQ(s["channels"], 1);
    // The rate is checked for FLAC only, because FFmpeg reports Opus streams as 48000 Hz whatever
    // the input was. ffprobe gives the rate as a string but the channel count as a number.
    if (!cs.opus) {
      EXPECT_EQ(s["sample_rate"], "16000");
    }
  }
  app::set_use_opus_uploads(false);
}

TEST_F(Transcription, CancellationReturnsTheContextError) {
  auto song = quick_song("cancel.wav");
  // At 40 ms a wait, a thousand queued answers last far longer than the half second before the
  // cancel, so the call is still queued when it comes.
  ASSERT_EQ(svc->control("POST", "/control/capacity", {{"queuePrepares", 1000}}).status, 200);
  auto c = editor();
  auto pending = c->bridge->call_async("call-cancel", "main.App.TranscribeWithTessaro",
                                       json::array({song.string(), key, svc->url(), 0}));
  std::this_thread::sleep_for(500ms);
  c->bridge->cancel("call-cancel");
  // The bounded wait makes a cancel that has no effect fail here, where get() alone would block.
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(pending.get().error, "context canceled");
}

// Whether a process of ours still runs FFmpeg on a compressed copy.
bool compressing_child() {
  // Looks through the command lines of all processes under /proc. Entries without a cmdline file,
  // or whose process has just ended, read as empty and do not match.
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream f(e.path() / "cmdline");
    // Arguments in cmdline are separated by NUL bytes. Building the string from iterators keeps
    // them, so the search covers every argument.
    std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (cmd.find("_fasttranscribe_") != std::string::npos && cmd.find("ffmpeg") != std::string::npos) return true;
  }
  return false;
}

TEST_F(Transcription, CancellingDuringCompressionStopsFfmpegAndLeavesNoCopy) {
  // A song far over 15 MiB, so it is compressed before upload; the cancel comes once FFmpeg
  // has begun writing the copy.
  testing::TempDir scratch;
  // Temporary files go to a folder of this test's own, so the count below sees only copies made by
  // this run.
  testing::ScopedEnv tmpdir{"TMPDIR", scratch.path().string()};
  auto song = tmp / "big.wav";
  // Fifteen minutes: its compression alone takes several seconds, far past the bound below.
  testing::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-ac", "2", "-t", "900", "-c:a",
                   "pcm_s16le", song.string()});
  // 900 s of 16-bit stereo at 44100 Hz is about 158.8 million bytes, against a bound of about
  // 141.6 million.
  ASSERT_GT(fs::file_size(song), 15728640u * 9);
  auto copies = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(scratch.path()))
      if (e.path().filename().string().find("_fasttranscribe_") != std::string::npos) ++n;
    return n;
  };
  auto c = editor();
  // The limit of 20 is above the song's 15 minutes, so the length check lets it through to the
  // compression.
  auto pending = c->bridge->call_async("call-compress", "main.App.TranscribeWithTessaro",
                                       json::array({song.string(), key, svc->url(), 20}));
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Also stops when the call ends early, so that a refusal shows at once instead of after 60 s.
  while (copies() == 0 && std::chrono::steady_clock::now() < deadline &&
         pending.wait_for(0s) != std::future_status::ready)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(copies(), 1) << "the compression never started";
  const auto cancelled = std::chrono::steady_clock::now();
  c->bridge->cancel("call-compress");
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  // The limit is well below what the rest of the compression would take, so a call that merely
  // waited for FFmpeg to finish would miss it.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 1500ms) << "the compression ran on after the cancel";
  EXPECT_EQ(pending.get().error, "context canceled");
  // Checked after the call has returned: by then the partial copy must be deleted and its FFmpeg
  // process gone.
  EXPECT_EQ(copies(), 0);
  EXPECT_FALSE(compressing_child());
}

}  // namespace
}  // namespace tessaro
