// The editor's instrumental render against the real local service: a song with a centred
// voice over hard-panned instruments is transcribed, its words are replaced by the service's
// vocal-free pieces, and every scripted fault ends in its reason word with the words muted.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <numbers>
#include <thread>

#include "app/app.h"
#include "base/files.h"
#include "base/text.h"
#include "bridge/in_process.h"
#include "cloud/httpretry.h"
#include "cloud/instrumental.h"
#include "service_test.h"
#include "support/test_support.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Renders a synthesized song through the editor's bridge and judges the output by measuring
// decoded samples. The fixture's SetUp transcribes the song, which opens the instrumental session
// that later render calls name by id; words are then picked by their index in kWords. Faults are
// scripted on the service before the call they are meant to meet, and a word already fetched in a
// session is served from disk, so a step that needs a request must use a fresh word. Progress
// events and recorded waits come from callbacks and are read under the inherited mutex.
constexpr double kVoiceHz = 1500, kLeftHz = 330, kRightHz = 523.25;
struct Span {
  double start, end;
};
// The order is by index, not by time: the last two words lie before the first and after the fifth.
// The fault test gives case i word i, so there must be at least as many words as it has cases.
const std::vector<Span> kWords = {{1.0, 1.4}, {2.0, 2.4}, {3.0, 3.3}, {3.6, 3.8}, {4.1, 4.3}, {0.3, 0.5}, {4.4, 4.5}};

// Level in dB of one frequency over [from, to) seconds: in the mid (the centre), or as the
// power of both channels together (where an instrument sounds, wherever it is panned).
enum class Part { Mid, Both };
// Correlates the samples with a cosine and a sine, so the phase of the tone does not matter. A
// sine of amplitude 0.25 in the mid yields a power of 0.125 squared, about -18 dB. The window must
// lie within the song and hold at least one frame.
double tone_db(const std::vector<float>& f, Part part, double hz, double from, double to) {
  const size_t a = size_t(from * 44100), b = size_t(to * 44100);
  const double w = 2 * std::numbers::pi * hz / 44100;
  double re[3] = {}, im[3] = {};
  for (size_t i = a; i < b; ++i) {
    // Frames are interleaved, left first. A tone in one channel only is halved in the mean, while
    // a centred one keeps its full level.
    const double v[3] = {f[2 * i], f[2 * i + 1], (f[2 * i] + f[2 * i + 1]) / 2};
    for (int c = 0; c < 3; ++c) {
      re[c] += v[c] * std::cos(w * double(i));
      im[c] += v[c] * std::sin(w * double(i));
    }
  }
  const double n = double(b - a);
  const double power = part == Part::Mid ? (re[2] * re[2] + im[2] * im[2]) / (n * n)
                                         : (re[0] * re[0] + im[0] * im[0] + re[1] * re[1] + im[1] * im[1]) / (n * n);
  // The floor keeps silence from reaching log10(0); the lowest possible result is -240 dB.
  return 10 * std::log10(std::max(power, 1e-24));
}

// A bad splice shows as one large jump between neighbouring samples of a channel. The channels are
// compared separately, and a window of fewer than two frames gives 0.
double largest_step(const std::vector<float>& f, double from, double to) {
  double m = 0;
  for (size_t i = size_t(from * 44100); i + 1 < size_t(to * 44100); ++i)
    for (int c = 0; c < 2; ++c) m = std::max(m, double(std::abs(f[2 * (i + 1) + c] - f[2 * i + c])));
  return m;
}

class Instrumental : public testing::ServiceTest {
 protected:
  // Real sleeps are cut to 20 ms, while the base fixture records the full wait that was asked for.
  Instrumental() : ServiceTest(20ms) {}
  std::vector<json> progress;
  fs::path song;

  // Members go in reverse order: this fixture's bridge pointer is dropped first, then the table,
  // then the app whose methods were bound into it.
  std::unique_ptr<app::App> app;
  bridge::MethodTable table;
  std::shared_ptr<bridge::InProcessBridge> bridge;
  std::string session_id;

  void SetUp() override {
    ServiceTest::SetUp();
    // A failed ASSERT in the base only leaves the base's SetUp, so without this check the code
    // below would go on without a running service.
    if (HasFatalFailure()) return;
    // Instruments hard left and right with a centred bass, and a centred "voice" only inside
    // the words.
    std::string voice = "0";
    // Each term is 1 inside its word and 0 outside, and the words do not overlap, so the sum
    // switches the voice fully on or off. The commas are escaped because FFmpeg's filter syntax
    // would otherwise split the expression there.
    for (const auto& w : kWords) voice += format("+between(t\\,%.2f\\,%.2f)", {w.start, w.end});
    // The voice frequency is written without decimals but measured with kVoiceHz itself, so that
    // constant must stay a whole number.
    const std::string mid = format("0.15*sin(2*PI*60*t)+0.25*sin(2*PI*%.0f*t)*(%s)", {kVoiceHz, voice});
    song = tmp / "song.wav";
    // The bar separates the left channel's expression from the right's. Amplitudes add up to at
    // most 0.25 + 0.15 + 0.25 = 0.65, so nothing clips, and 4.6 s leaves room after the last
    // word's end at 4.5 s.
    testing::ffmpeg({"-f", "lavfi", "-i",
                     format("aevalsrc=0.25*sin(2*PI*%.2f*t)+%s|0.25*sin(2*PI*%.2f*t)+%s:s=44100:d=4.6",
                            {kLeftHz, mid, kRightHz, mid}),
                     song.string()});
    app = std::make_unique<app::App>();
    app->tools.search_path = "/usr/bin";
    app->bind(table);
    bridge = std::make_shared<bridge::InProcessBridge>(table);
    app->attach_shell(bridge);
    bridge->on("audio:process:progress", [this](const json& d) {
      std::lock_guard l(mu);
      progress.push_back(d);
    });
    json words = json::array();
    for (const auto& w : kWords) words.push_back({{"word", "la"}, {"start", w.start}, {"end", w.end}, {"confidence", 0.9}});
    fault({{"endpoint", "job"}, {"kind", "result"}, {"resultText", "la la la la la"}, {"words", words}});
    // Transcribing is what opens the session; its id is needed by every render below.
    auto t = bridge->call("main.App.TranscribeWithTessaro", json::array({song.string(), key, svc->url() + "/", 0}));
    ASSERT_TRUE(t.ok()) << t.error;
    ASSERT_EQ(t.result["instrumentalState"], "available") << t.result.dump();
    session_id = t.result["sessionId"];
  }
  void TearDown() override {
    // The app is null when SetUp stopped early. The session is closed while the service still
    // runs, since the base stops it next.
    if (app) app->close_editor_instrumental_session("");
    ServiceTest::TearDown();
  }
  // The edited words, as the interface sends them: every one of them has an action.
  static json words_json(const std::vector<size_t>& instrumental) {
    // The times must equal the transcribed ones: a word whose end was moved is muted instead of
    // replaced.
    json out = json::array();
    for (size_t i : instrumental)
      out.push_back({{"word", "la"}, {"start", kWords[i].start}, {"end", kWords[i].end}, {"confidence", 0.9},
                     {"action", "instrumental"}});
    return out;
  }
  // An empty id stands for the fixture's own session.
  bridge::CallOutcome render(const json& words, const fs::path& out, const std::string& id = "") {
    return bridge->call("main.App.RenderEditorInstrumental",
                        json::array({id.empty() ? session_id : id, song.string(), out.string(), words, "mp3", "", 1}));
  }
  // Returns a copy, so callers can loop over it without the lock. The mutex is not recursive, so a
  // caller must not already hold it.
  std::vector<std::string> stages() {
    std::lock_guard l(mu);
    std::vector<std::string> s;
    for (const auto& p : progress) s.push_back(p["stage"]);
    return s;
  }
  void clear_progress() {
    std::lock_guard l(mu);
    progress.clear();
    // The waits are emptied too, so that waits[0] afterwards belongs to the next render.
    waits.clear();
  }
};

// The steps share one session and depend on their order: the first render fetches the pieces that
// the second reuses, the source is altered only once no later step needs it whole, and closing
// comes last.
TEST_F(Instrumental, VoiceIsRemovedWithoutClicksAndPiecesAreReused) {
  auto out = render(words_json({0, 1, 2}), tmp / "clean.mp3");
  ASSERT_TRUE(out.ok()) << out.error;
  EXPECT_EQ(out.result["fallbackWords"], 0);
  EXPECT_EQ(out.result["fallbackList"], json::array());
  EXPECT_EQ(out.result["reason"], "");
  auto s = stages();
  // front() and back() are undefined on an empty vector, hence the ASSERT.
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.front(), "instrumental_request");
  EXPECT_NE(std::find(s.begin(), s.end(), "instrumental_download"), s.end());
  EXPECT_NE(std::find(s.begin(), s.end(), "analyzing"), s.end());
  EXPECT_EQ(s.back(), "finishing");
  {
    std::lock_guard l(mu);
    for (const auto& p : progress)
      if (p["stage"] == "instrumental_waiting" && p["total"] == 3 && p["current"] == 3) {
        EXPECT_EQ(p["fraction"], 1.0);
        EXPECT_EQ(p["message"], "Removing vocals: 3 of 3 words ready");
      }
  }

  const auto clean = testing::decode_f32(tmp / "clean.mp3");
  const auto orig = testing::decode_f32(song);
  // Both signals are indexed by song time below, so the render must be at least as long as the
  // source.
  ASSERT_GE(clean.size(), orig.size());
  for (size_t i = 0; i < 3; ++i) {
    const auto& w = kWords[i];
    SCOPED_TRACE(format("word %.1f", {w.start}));
    // 30 ms are left out at each end to keep the word's edges out of the measurement. 20 dB less
    // means under a tenth of the amplitude: 0.25 must fall below 0.025.
    EXPECT_LT(tone_db(clean, Part::Mid, kVoiceHz, w.start + 0.03, w.end - 0.03),
              tone_db(orig, Part::Mid, kVoiceHz, w.start + 0.03, w.end - 0.03) - 20);
    // Both channels are summed because these tones are hard-panned. 2 dB allows an amplitude
    // factor of roughly 0.79 to 1.26.
    EXPECT_NEAR(tone_db(clean, Part::Both, kLeftHz, w.start, w.end), tone_db(orig, Part::Both, kLeftHz, w.start, w.end), 2);
    EXPECT_NEAR(tone_db(clean, Part::Both, kRightHz, w.start, w.end), tone_db(orig, Part::Both, kRightHz, w.start, w.end), 2);
    // The splices lie 0.25 s before and 0.15 s after the word; their largest step stays
    // within the music's own steps beside them (a little room for the encoder's noise).
    for (double edge : {w.start - 0.25, w.end + 0.15}) {
      // For the first word the edges are 0.75 s and 1.55 s. The 0.1 s reference windows touch no
      // word, so the limit comes from the instruments alone, with steps of about 0.02 at most; the
      // voice's own steps of about 0.05 would have loosened it.
      const double music = largest_step(orig, edge - 0.1, edge + 0.1);
      EXPECT_LE(largest_step(clean, edge - 0.005, edge + 0.005), music * 1.1) << "at " << edge;
    }
  }
  // The untouched fourth word still has its voice.
  EXPECT_NEAR(tone_db(clean, Part::Mid, kVoiceHz, 3.62, 3.78), tone_db(orig, Part::Mid, kVoiceHz, 3.62, 3.78), 1);

  // Again, with a duplicate of a served word: no request at all, the pieces on disk serve.
  clear_progress();
  json again = words_json({0, 1});
  again.push_back(again[0]);
  auto second = render(again, tmp / "again.mp3");
  ASSERT_TRUE(second.ok()) << second.error;
  EXPECT_EQ(second.result["fallbackWords"], 0);
  // The cloud phase reports stages with this prefix, so their absence shows that it was skipped.
  for (const auto& st : stages()) EXPECT_FALSE(st.starts_with("instrumental_")) << st;
  EXPECT_EQ(app->current_instrumental_session()->pieces.size(), 3u);

  // A word whose times were edited is muted without a request.
  clear_progress();
  json edited = words_json({3});
  // The end no longer matches the transcribed 3.8, so the word is muted, and the fallback list
  // names it with its edited times.
  edited[0]["end"] = 3.85;
  auto third = render(edited, tmp / "edited.mp3");
  ASSERT_TRUE(third.ok()) << third.error;
  EXPECT_EQ(third.result["fallbackWords"], 1);
  EXPECT_EQ(third.result["fallbackList"], json::parse(R"([{"word": "la", "start": 3.6, "end": 3.85}])"));
  for (const auto& st : stages()) EXPECT_FALSE(st.starts_with("instrumental_")) << st;

  // Refusals: another id, another path, a touched source.
  auto other = render(words_json({0}), tmp / "x.mp3", std::string(32, 'a'));
  EXPECT_EQ(other.error, "Open a Tessaro transcript for this track to use Instrumental.");
  auto none = bridge->call("main.App.RenderEditorInstrumental",
                           json::array({session_id, song.string(), "", words_json({0}), "mp3", "", 1}));
  EXPECT_EQ(none.error, "Choose an output filename before rendering Instrumental.");
  auto self = render(words_json({0}), song);
  EXPECT_EQ(self.error, "Choose a different filename or folder to keep the original audio.");
  // The temporary stream closes at the end of the statement, so the extra byte is on disk before
  // the next render looks at the file.
  std::ofstream(song, std::ios::app) << 'x';
  auto touched = render(words_json({0}), tmp / "touched.mp3");
  EXPECT_EQ(touched.error, "The original audio changed. Reopen the track before rendering Instrumental.");

  // Closing deletes the pieces with their folder.
  const fs::path dir = app->current_instrumental_session()->dir;
  ASSERT_TRUE(fs::is_directory(dir));
  app->CloseEditorInstrumentalSession(session_id);
  EXPECT_FALSE(fs::exists(dir));
  auto closed = render(words_json({0}), tmp / "closed.mp3");
  EXPECT_EQ(closed.error, "Open a Tessaro transcript for this track to use Instrumental.");
}

// A fault does not fail the render: it succeeds, gives the reason and mutes the word. The last
// case differs, since two 503 answers are retried and the piece still arrives, leaving the reason
// empty.
TEST_F(Instrumental, ScriptedFaultsEndInTheirReasonWithTheWordsMuted) {
  struct Case {
    const char* name;
    json rule;
    std::string reason;
    int fallback;
  };
  // One fresh word per case, so every case asks the service again.
  const std::vector<Case> cases = {
      {"stuck pending", {{"endpoint", "instrumental-pieces"}, {"kind", "pending"}}, "instrumental_pending", 1},
      {"failed word", {{"endpoint", "instrumental-pieces"}, {"kind", "failed"}, {"words", {0}}}, "separation_failed", 1},
      {"wrong count", {{"endpoint", "instrumental-ensure"}, {"kind", "wordCount"}}, "preparation_failed", 1},
      {"server error on ensure", {{"endpoint", "instrumental-ensure"}, {"status", 500}}, "preparation_failed", 1},
      {"http url", {{"endpoint", "instrumental-pieces"}, {"kind", "pieceUrl"}, {"scheme", "http"}}, "download_failed", 1},
      {"user info", {{"endpoint", "instrumental-pieces"}, {"kind", "pieceUrl"}, {"userInfo", "u:pw"}}, "download_failed",
       1},
      {"server error on status is retried", {{"endpoint", "instrumental-status"}, {"status", 503}, {"count", 2}}, "", 0},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // Clears any rule the previous case left unused, which would otherwise strike this one as
    // well.
    ASSERT_EQ(svc->control("DELETE", "/control/faults").status, 200);
    fault(c.rule);
    auto out = render(words_json({i}), tmp / format("fault%d.mp3", {int(i)}));
    ASSERT_TRUE(out.ok()) << out.error;
    EXPECT_EQ(out.result["reason"], c.reason);
    EXPECT_EQ(out.result["fallbackWords"], c.fallback);
    // Asserted before the first entry is read below.
    ASSERT_EQ(out.result["fallbackList"].size(), size_t(c.fallback));
    if (c.fallback) {
      EXPECT_EQ(out.result["fallbackList"][0]["start"], kWords[i].start) << "the muted word is named";
    }
    EXPECT_TRUE(fs::exists(tmp / format("fault%d.mp3", {int(i)})));
  }
  // Pieces over the limit, declared or streamed, are refused and leave no file; URLs that
  // are not plain https are refused without a request.
  auto session = app->current_instrumental_session();
  // A folder apart from the session's own, so that the emptiness check sees only these downloads.
  const fs::path dir = tmp / "pieces";
  fs::create_directories(dir);
  const std::string body = json{{"uploadId", session->upload_id},
                                {"sessionId", session->id},
                                {"words", json::array({{{"start", kWords[0].start}, {"end", kWords[0].end}}})}}
                               .dump();
  // Asks the service directly for word 0, because the download checks need a genuine piece URL to
  // start from.
  auto answer = cloud::request_instrumental(Context::background(), {10s, false},
                                            svc->url() + "/api/protected/instrumental/editor/pieces", key, 1, true, body);
  ASSERT_EQ(answer.reason, "");
  ASSERT_EQ(answer.answer.pieces.size(), 1u);
  const std::string url = answer.answer.pieces[0].url;
  struct Oversized {
    bool declared;
    std::string error;
  } oversized[] = {{true, "instrumental download unavailable or too large"},
                   {false, "invalid instrumental download size or stream"}};
  for (const auto& o : oversized) {
    // 300000 bytes go against a limit of 100000. The two messages tell a size refused from its
    // declaration from one found only while streaming.
    fault({{"endpoint", "instrumental-piece"}, {"kind", "oversized"}, {"bytes", 300000}, {"declared", o.declared}});
    auto r = cloud::download_instrumental(Context::background(), {10s, false}, url, dir, 100000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), o.error);
  }
  EXPECT_TRUE(fs::is_empty(dir));
  auto whole = cloud::download_instrumental(Context::background(), {10s, false}, url, dir, 100663296);
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(whole->file.parent_path(), dir);
  EXPECT_EQ(testing::read_text(whole->file).rfind("RIFF", 0), 0u);
  // Cutting 5 characters removes the scheme's name, and cutting 8 also removes the separator,
  // which puts the user info before the host. The third URL has no host at all.
  for (std::string bad : {"http" + url.substr(5), "https://u:pw@" + url.substr(8), std::string("https:///x")}) {
    auto r = cloud::download_instrumental(Context::background(), {10s, false}, bad, dir, 100000);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "invalid instrumental download") << bad;
  }
}

TEST_F(Instrumental, StaleUploadIsSentAgainAndThrottlingWaitsAsTold) {
  fault({{"endpoint", "instrumental-ensure"}, {"kind", "staleUpload"}});
  auto out = render(words_json({0}), tmp / "stale.mp3");
  ASSERT_TRUE(out.ok()) << out.error;
  EXPECT_EQ(out.result["reason"], "");
  EXPECT_EQ(out.result["fallbackWords"], 0);

  clear_progress();
  fault({{"endpoint", "instrumental-ensure"}, {"status", 429}, {"retryAfter", 30}});
  // Word 1 has not been fetched yet, so this render has to reach the throttled endpoint.
  auto throttled = render(words_json({1}), tmp / "throttled.mp3");
  ASSERT_TRUE(throttled.ok()) << throttled.error;
  EXPECT_EQ(throttled.result["reason"], "");
  std::lock_guard l(mu);
  ASSERT_FALSE(waits.empty());
  // The hook stores the requested 30 s, although the real sleep lasted 20 ms.
  EXPECT_EQ(waits[0], std::chrono::nanoseconds(30s)) << "the server's wait wins over the 2 s back-off";
}

TEST_F(Instrumental, ClosingEndsTheCloudPhaseButWaitsForTheEncode) {
  // The service keeps the word pending: closing ends the wait with the cancellation error.
  fault({{"endpoint", "instrumental-status"}, {"kind", "pending"}, {"count", 100000}});
  fault({{"endpoint", "instrumental-ensure"}, {"kind", "pending"}, {"count", 100000}});
  // The render blocks its caller, so it runs on another thread while this one closes the session.
  auto pending = std::async(std::launch::async, [&] { return render(words_json({0}), tmp / "never.mp3"); });
  std::this_thread::sleep_for(500ms);
  const auto closing = std::chrono::steady_clock::now();
  app->CloseEditorInstrumentalSession(session_id);
  auto ended = pending.get();
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 5s);
  EXPECT_EQ(ended.error, "context canceled");
  EXPECT_FALSE(fs::exists(tmp / "never.mp3"));
}

TEST_F(Instrumental, ClosingDuringTheEncodeWaitsForIt) {
  // Fetches the piece beforehand, so the second render has no cloud phase and the close meets its
  // encode.
  ASSERT_TRUE(render(words_json({0}), tmp / "first.mp3").ok());
  const fs::path dir = app->current_instrumental_session()->dir;
  std::promise<void> rendering;
  // The stage may be reported more than once, and a second set_value on a promise throws.
  bool signalled = false;
  bridge->on("audio:process:progress", [&](const json& d) {
    if (d["stage"] == "rendering" && !signalled) {
      signalled = true;
      rendering.set_value();
    }
  });
  auto running = std::async(std::launch::async, [&] { return render(words_json({0}), tmp / "second.mp3"); });
  rendering.get_future().wait();
  app->CloseEditorInstrumentalSession(session_id);
  // The finished file is put in place as the render's last step.
  EXPECT_TRUE(fs::exists(tmp / "second.mp3")) << "closing returned before the render ended";
  // The render succeeds: unlike the cloud phase, the encode is not cancelled by the close.
  auto r = running.get();
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(Instrumental, EveryWayOfLeavingTheSongDeletesItsPieces) {
  // The interface closes the session by id for New file, sign-out, Delete Original and opening
  // another song; a new transcription replaces it; closing the window runs the shutdown hook.
  json words = json::array();
  for (const auto& w : kWords) words.push_back({{"word", "la"}, {"start", w.start}, {"end", w.end}, {"confidence", 0.9}});
  const auto transcribe = [&] {
    fault({{"endpoint", "job"}, {"kind", "result"}, {"resultText", "la la la la la"}, {"words", words}});
    return bridge->call("main.App.TranscribeWithTessaro", json::array({song.string(), key, svc->url() + "/", 0}));
  };
  struct Way {
    std::string name;
    // ASSERT needs a function returning void, and a failure in it leaves only the lambda, not the
    // loop.
    std::function<void()> leave;
  } ways[] = {
      {"closed by the interface", [&] { ASSERT_TRUE(bridge->call("main.App.CloseEditorInstrumentalSession", json::array({session_id})).ok()); }},
      {"replaced by a new transcription", [&] { ASSERT_TRUE(transcribe().ok()); }},
      {"the window closed", [&] { app->shutdown_hook(); }},
  };
  for (const auto& way : ways) {
    auto t = transcribe();
    ASSERT_TRUE(t.ok()) << way.name << ": " << t.error;
    // The first way reads session_id by reference when it runs, so it must hold the new id by
    // then.
    session_id = t.result["sessionId"];
    ASSERT_TRUE(render(words_json({0}), tmp / "piece.mp3").ok()) << way.name;
    const fs::path dir = app->current_instrumental_session()->dir;
    ASSERT_TRUE(fs::is_directory(dir)) << way.name;
    way.leave();
    EXPECT_FALSE(fs::exists(dir)) << way.name;
    // The old id is sent on purpose: after a replacement another session is open, and it must not
    // answer to this id.
    auto after = render(words_json({0}), tmp / "after.mp3", t.result["sessionId"]);
    EXPECT_EQ(after.error, "Open a Tessaro transcript for this track to use Instrumental.") << way.name;
  }
}

}  // namespace
}  // namespace tessaro
