// Vocal-free pieces from the real service: requests, polling, signed https downloads, what the
// separation does to a centred voice and a side-panned instrument, refusals and scripted faults.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "base/crypto.h"
#include "base/text.h"
#include "cloud/instrumental_availability.h"
#include "local_service.h"
#include "support/test_support.h"

namespace tessaro::testing {
namespace {

using namespace std::chrono_literals;

// Two words of the test songs (seconds).
const json kWords = json::array({{{"start", 1.2}, {"end", 1.6}}, {{"start", 2.4}, {"end", 2.9}}});

// Mean power on a scale where a constant signal at 1.0 reads 0 dB. A constant 0.1 has a mean
// square of 0.01 and reads -20 dB. Dividing by at least 1 avoids 0/0 on an empty vector, and the
// 1e-20 term keeps the logarithm finite, so silence and empty input both read -200 dB.
double power_db(const std::vector<float>& s) {
  double sum = 0;
  for (float v : s) sum += double(v) * double(v);
  return 10 * std::log10(sum / double(std::max<size_t>(1, s.size())) + 1e-20);
}

// Fixture on top of the running local service, from which it uses svc, key and the tmp directory.
// The helpers follow the order a client has to keep: upload a song for its id, ask for words with
// ensure, poll status, then fetch signed URLs with pieces and download them. They check with
// EXPECT, so a failed step is recorded but the helper carries on.
class InstrumentalTest : public LocalServiceTest {
 protected:
  // The three test songs, 44.1 kHz stereo WAV of equal length: a centred espeak-ng voice, a
  // square-wave instrument on the left only, and the two mixed.
  void make_songs() {
    run_ok({"espeak-ng", "-w", (tmp / "speech.wav").string(),
            "we walk along the river when the morning light is golden"});
    // Channel 0 of the speech goes to both outputs, so left and right are identical, which is what
    // makes the voice centred. apad stretches a short reading to four seconds and -t 4 cuts a long
    // one, so the length does not depend on how fast the synthesizer speaks.
    ffmpeg({"-i", (tmp / "speech.wav").string(), "-af", "aresample=44100,pan=stereo|c0=c0|c1=c0,apad=whole_dur=4",
            "-t", "4", (tmp / "voice.wav").string()});
    // The two expressions split by the bar are the left and right channels: a 330 Hz square wave
    // of height 0.25, and silence. The low-pass trims the wave's upper harmonics.
    ffmpeg({"-f", "lavfi", "-i", "aevalsrc=0.25*sgn(sin(2*PI*330*t))|0:s=44100:d=4", "-af", "lowpass=f=5000",
            (tmp / "band.wav").string()});
    // amerge yields four channels, c0 and c1 from the voice and c2 and c3 from the band, and pan
    // adds left to left and right to right. The song is therefore the plain sum of the two other
    // files, which the per-part measurements in the first test rely on. Both inputs must already
    // be written.
    ffmpeg({"-i", (tmp / "voice.wav").string(), "-i", (tmp / "band.wav").string(), "-filter_complex",
            "[0:a][1:a]amerge=inputs=2,pan=stereo|c0=c0+c2|c1=c1+c3", (tmp / "song.wav").string()});
  }

  // Announces the size and SHA-256 first, then PUTs the bytes to the URL that prepare hands back.
  // Without an uploadUrl it returns an empty id after the recorded failure, so later calls in the
  // test fail too.
  std::string upload(const std::string& bytes) {
    json b = {{"fileName", "song.wav"}, {"contentType", "audio/wav"}, {"sizeBytes", bytes.size()},
              {"file_hash", hex_encode(sha256(bytes))}, {"waitForCapacity", true}};
    auto p = svc->api("POST", "/api/protected/transcribe/prepare", key, b);
    EXPECT_EQ(p.status, 200) << p.body;
    auto j = p.json_body();
    if (!j.contains("uploadUrl")) return "";
    auto put = svc->put(j["uploadUrl"].get<std::string>(), "audio/wav", bytes);
    EXPECT_EQ(put.status, 200) << put.body;
    return j["uploadId"].get<std::string>();
  }

  // The name becomes the last path segment: ensure, status or pieces. The session id is the same
  // in every call, so tests differ only by upload and words.
  HttpReply call(const std::string& name, const std::string& upload_id, const json& words = kWords) {
    json body = {{"uploadId", upload_id}, {"sessionId", "0123456789abcdef0123456789abcdef"}, {"words", words}};
    return svc->api("POST", "/api/protected/instrumental/editor/" + name, key, body);
  }

  // Polls status until no word is pending; the last answer.
  json wait_ready(const std::string& upload_id, const json& words = kWords) {
    // The deadline uses the steady clock of the test process, so moving the service's clock
    // through /control/clock does not shorten or lengthen the wait.
    auto until = std::chrono::steady_clock::now() + 120s;
    json last;
    while (std::chrono::steady_clock::now() < until) {
      auto r = call("status", upload_id, words);
      EXPECT_EQ(r.status, 200) << r.body;
      last = r.json_body();
      bool pending = false;
      // A word without a status counts as settled, and so does an answer without words. Returning
      // from here means "nothing pending", not "ready", so callers still have to look at the
      // statuses.
      for (const auto& w : last["words"]) pending |= w.value("status", "") == "pending";
      if (!pending) return last;
      std::this_thread::sleep_for(100ms);
    }
    // Marks the test as failed but still hands back the last answer, so the caller's own checks
    // run on it.
    ADD_FAILURE() << "words still pending: " << last.dump();
    return last;
  }

  // ensure, wait, pieces: the pieces answer.
  json ready_pieces(const std::string& upload_id, const json& words = kWords) {
    // ensure has to come first: status answers 409 for words that were never asked for this way.
    auto e = call("ensure", upload_id, words);
    EXPECT_EQ(e.status, 200) << e.body;
    wait_ready(upload_id, words);
    auto p = call("pieces", upload_id, words);
    EXPECT_EQ(p.status, 200) << p.body;
    return p.json_body();
  }

  // Downloads with no API key, because the piece URL carries its own signature. The service's CA
  // file is passed along for the https connection.
  HttpReply get(const std::string& url) {
    HttpCall c;
    c.url = url;
    return http(c, svc->ca_file());
  }

  // Power (dB) of a file's span, both channels, optionally in the voice band only.
  double span_power(const fs::path& file, double start, double seconds, bool voice_band) {
    // The counter gives each measurement its own output file, so measuring twice in one test never
    // meets an existing file.
    auto out = tmp / format("measure-%d.wav", {counter++});
    // Placed before -i, -ss and -t apply to the input, so only the wanted span is read. Six
    // decimals are finer than one frame at 44.1 kHz, which lasts about 23 microseconds.
    std::vector<std::string> args = {"-ss", format("%.6f", {start}), "-t", format("%.6f", {seconds}), "-i",
                                     file.string()};
    if (voice_band) {
      // Each filter is listed twice to make its slope steeper, so sound outside 300 to 3400 Hz
      // adds little to the measured power.
      args.insert(args.end(), {"-af", "highpass=f=300,highpass=f=300,lowpass=f=3400,lowpass=f=3400"});
    }
    args.push_back(out.string());
    ffmpeg(args);
    return power_db(decode_f32(out));
  }

  int counter = 0;
};

// Follows one song from preflight to downloaded pieces, then measures voice and instrument through
// separate uploads, and ends with the life of a signed URL. The clock is moved only in that last
// part, because it would expire the URLs used before it.
TEST_F(InstrumentalTest, PiecesArriveOverHttpsWithTheVoiceRemovedAndTheInstrumentKept) {
  make_songs();
  auto pre = svc->api("GET", "/api/protected/instrumental/preflight", key);
  ASSERT_EQ(pre.status, 200) << pre.body;
  auto a = pre.json_body();
  EXPECT_TRUE(a["allowed"].get<bool>() && a["enabled"].get<bool>() && a["planAllowed"].get<bool>() &&
              a["editorSessions"].get<bool>())
      << pre.body;
  EXPECT_FALSE(a["fairUseCapHit"].get<bool>());
  EXPECT_EQ(a["wordLimit"], 200);

  const std::string song = upload(read_text(tmp / "song.wav"));
  auto e = call("ensure", song);
  ASSERT_EQ(e.status, 200) << e.body;
  ASSERT_EQ(e.json_body()["words"].size(), 2u);
  const json ensured = e.json_body();
  // The first ensure answers before the separation is done, so both words must still be pending
  // here.
  for (const auto& w : ensured["words"]) EXPECT_EQ(w["status"], "pending") << e.body;
  auto st = wait_ready(song);
  for (const auto& w : st["words"]) EXPECT_EQ(w["status"], "ready") << st.dump();

  auto pj = call("pieces", song).json_body();
  ASSERT_EQ(pj["pieces"].size(), 2u) << pj.dump();
  for (size_t i = 0; i < 2; ++i) {
    const auto& p = pj["pieces"][i];
    const double ws = kWords[i]["start"], we = kWords[i]["end"];
    // The required order is pieceStart < coreStart <= word start - 0.25 and word end + 0.15 <=
    // coreEnd < pieceEnd. For the word from 1.2 to 1.6 the core must begin by 0.95 and last until
    // at least 1.75, with extra audio on both sides. The 1e-9 absorbs floating-point rounding.
    EXPECT_LT(p["pieceStart"].get<double>(), p["coreStart"].get<double>()) << p.dump();
    EXPECT_LE(p["coreStart"].get<double>(), ws - 0.25 + 1e-9) << p.dump();
    EXPECT_GE(p["coreEnd"].get<double>(), we + 0.15 - 1e-9) << p.dump();
    EXPECT_GT(p["pieceEnd"].get<double>(), p["coreEnd"].get<double>()) << p.dump();
    const std::string url = p["url"];
    // rfind with position 0 matches only at the start, so this is a prefix test: the URL must
    // point at this service's own /pieces/ path.
    ASSERT_EQ(url.rfind(svc->url() + "/pieces/", 0), 0u) << url;
    auto d = get(url);
    ASSERT_EQ(d.status, 200) << d.body << d.curl_error;
    EXPECT_EQ(d.header("content-length"), std::to_string(d.body.size()));
    write_text(tmp / format("mix-%d.wav", {int(i)}), d.body);
    // The piece starts at pieceStart and holds exactly its span.
    const auto frames = decode_f32(tmp / format("mix-%d.wav", {int(i)})).size() / 2;
    // Both ends are rounded to frames before subtracting; rounding the length instead can be one
    // frame off. From 0.10001 to 0.20002 the ends are frames 4410 and 8821, so 4411 frames, while
    // the length alone rounds to 4410. The division by 2 above turns interleaved stereo samples
    // into frames.
    EXPECT_EQ(int64_t(frames), std::llround(p["pieceEnd"].get<double>() * 44100) -
                                   std::llround(p["pieceStart"].get<double>() * 44100));
  }

  // The separation is linear, so each part is measured through its own upload of the same
  // words: the voice alone must nearly vanish, the instrument alone must stay.
  for (const auto& [name, voice] : {std::pair{"voice", true}, std::pair{"band", false}}) {
    SCOPED_TRACE(name);
    const fs::path src = tmp / (std::string(name) + ".wav");
    auto part = ready_pieces(upload(read_text(src)));
    ASSERT_EQ(part["pieces"].size(), 2u) << part.dump();
    const auto& p = part["pieces"][0];
    auto d = get(p["url"]);
    ASSERT_EQ(d.status, 200);
    const fs::path piece = tmp / (std::string(name) + "-piece.wav");
    write_text(piece, d.body);
    const double ps = p["pieceStart"], pe = p["pieceEnd"];
    // The same moments are compared on both sides: the source is read from pieceStart, the piece
    // from 0, for the same duration. The voice is measured in the voice band only, the instrument
    // over the full range.
    const double before = span_power(src, ps, pe - ps, voice);
    const double after = span_power(piece, 0, pe - ps, voice);
    if (voice) {
      // 20 dB less means at most a hundredth of the power: a voice at -25 dB in the song must be
      // at -45 dB or lower in the piece.
      EXPECT_LE(after, before - 20) << "voice band: song " << before << " dB, piece " << after << " dB";
    } else {
      // 2 dB either way is a power factor of about 1.6, so this fails if the instrument is damped
      // and also if it is boosted.
      EXPECT_NEAR(after, before, 2.0) << "instrument: song " << before << " dB, piece " << after << " dB";
    }
  }

  // A tampered signature and an expired URL are refused.
  std::string url = pj["pieces"][0]["url"];
  std::string tampered = url;
  // Picks a replacement that always differs from the original last character. This runs before the
  // clock is moved, so expiry cannot be the cause of the refusal.
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  auto t = get(tampered);
  EXPECT_EQ(t.status, 403);
  EXPECT_EQ(t.json_body().value("code", ""), "SIGNATURE_MISMATCH") << t.body;
  // Only the service's clock jumps, by just over ten minutes, so the untouched URL expires without
  // the test having to wait.
  ASSERT_EQ(svc->control("POST", "/control/clock", {{"advanceSeconds", 601}}).status, 200);
  auto x = get(url);
  EXPECT_EQ(x.status, 403);
  EXPECT_EQ(x.json_body().value("code", ""), "PIECE_URL_EXPIRED") << x.body;
  // Fresh URLs for the same pieces work again, without making them anew.
  auto again = call("ensure", song).json_body();
  for (const auto& w : again["words"]) EXPECT_EQ(w["status"], "ready") << again.dump();
  EXPECT_EQ(get(call("pieces", song).json_body()["pieces"][0]["url"]).status, 200);
}

// The steps share one upload and one account, and plan, credits and clock stay as the previous
// step left them. Each refusal is set up so that only one cause applies, so reordering steps can
// change which error comes back.
TEST_F(InstrumentalTest, PlanAndAccountRefusalsByErrorName) {
  ffmpeg({"-f", "lavfi", "-i", "sine=f=440:d=4:sample_rate=44100", "-ac", "2", (tmp / "s.wav").string()});
  const std::string up = upload(read_text(tmp / "s.wav"));
  auto preflight = [&] { return svc->api("GET", "/api/protected/instrumental/preflight", key).json_body(); };
  auto error_of = [](const HttpReply& r) { return r.json_body().value("error", ""); };

  // One word allowed a day: the first is charged, asking again for it is free, a second
  // word is over the cap.
  ASSERT_EQ(svc->control("POST", "/control/plan", {{"instrumentalAllowance", 1}}).status, 200);
  const json one = json::array({kWords[0]});
  const json other = json::array({kWords[1]});
  ASSERT_EQ(call("ensure", up, one).status, 200);
  auto capped = preflight();
  EXPECT_FALSE(capped["allowed"].get<bool>());
  // The reason word is the same for a used-up allowance and for a plan without instrumentals. Only
  // planAllowed together with fairUseCapHit tells them apart.
  EXPECT_TRUE(capped["planAllowed"].get<bool>() && capped["fairUseCapHit"].get<bool>()) << capped.dump();
  EXPECT_EQ(capped["reason"], "not-eligible");
  EXPECT_EQ(call("ensure", up, one).status, 200);
  auto over = call("ensure", up, other);
  EXPECT_EQ(over.status, 403);
  EXPECT_EQ(error_of(over), "instrumental_cap_reached") << over.body;
  // Just after the next midnight (service clock) the allowance is fresh.
  const int64_t now = svc->control("GET", "/control/clock").json_body()["now"];
  // Advances to one second past the next multiple of 86400. With now = 100000, the remainder is
  // 13600 and the step 72801, which lands on 172801, or 2 * 86400 + 1. Exactly at midnight the
  // step is 86401, so the day still changes.
  ASSERT_EQ(svc->control("POST", "/control/clock", {{"advanceSeconds", 86400 - now % 86400 + 1}}).status, 200);
  // The second ensure runs only if the expectation fails, to put the answer's body into the
  // message.
  EXPECT_EQ(call("ensure", up, other).status, 200) << call("ensure", up, other).body;

  // An allowance of 0 means the plan has no instrumentals at all, which gets a different error
  // name from an allowance that has been used up.
  ASSERT_EQ(svc->control("POST", "/control/plan", {{"instrumentalAllowance", 0}}).status, 200);
  auto not_plan = preflight();
  EXPECT_FALSE(not_plan["planAllowed"].get<bool>());
  EXPECT_EQ(not_plan["reason"], "not-eligible");
  auto r = call("ensure", up);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(error_of(r), "instrumental_not_allowed") << r.body;

  ASSERT_EQ(svc->control("POST", "/control/plan", {{"instrumentalAllowance", 50}}).status, 200);
  // The allowance was raised to 50 first, so the missing credits are the only reason left to
  // refuse. They are restored below for the remaining steps.
  ASSERT_EQ(svc->control("POST", "/control/user", {{"credits", 0}}).status, 200);
  EXPECT_EQ(preflight()["reason"], "insufficient-credits");
  r = call("ensure", up);
  EXPECT_EQ(r.status, 402);
  ASSERT_EQ(svc->control("POST", "/control/user", {{"credits", 100}}).status, 200);

  json many = json::array();
  // 201 words are one more than the limit of 200. They do not overlap and the last ends at about
  // 2.005 s, inside the four-second song, so only their number can be wrong.
  for (int i = 0; i < 201; ++i) many.push_back({{"start", i * 0.01}, {"end", i * 0.01 + 0.005}});
  r = call("ensure", up, many);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error_of(r), "word-limit") << r.body;
  // Words never asked for with ensure are not polled into existence.
  r = call("status", up, json::array({{{"start", 3.0}, {"end", 3.5}}}));
  EXPECT_EQ(r.status, 409) << r.body;
  // Someone else's or an unknown upload.
  EXPECT_EQ(call("ensure", "up_unknown").status, 404);

  // A file FFmpeg cannot read: the separation really fails and says so per word.
  const std::string junk = upload(std::string(4096, 'x'));
  ASSERT_EQ(call("ensure", junk).status, 200);
  auto done = wait_ready(junk);
  for (const auto& w : done["words"]) EXPECT_EQ(w["status"], "failed") << done.dump();
  EXPECT_TRUE(call("pieces", junk).json_body()["pieces"].empty());
}

// The product's own availability check reads every state of the service as its reason word.
TEST_F(InstrumentalTest, AvailabilityCheckOfTheClientReadsEveryState) {
  // The availability check takes no CA argument, so the service's certificate file reaches it
  // through the environment. The variable must be set before the first check and stay set until
  // the last.
  ScopedEnv ca("TESSARO_CA_FILE", svc->ca_file().string());
  auto check = [&] { return cloud::check_instrumental_availability(Context::background(), svc->url(), key); };
  // ASSERT inside a lambda leaves only the lambda. A failed setup is recorded, but the test body
  // goes on to its next check.
  auto fault = [&](const json& rule) { ASSERT_EQ(svc->control("POST", "/control/faults", rule).status, 200); };
  auto plan = [&](int allowance) {
    ASSERT_EQ(svc->control("POST", "/control/plan", {{"instrumentalAllowance", allowance}}).status, 200);
  };
  auto answer = [](const json& members) {
    // Only the members given here are overridden and the rest of the preflight answer stays real.
    // That is how a case can build a contradictory answer from a single member.
    return json{{"endpoint", "instrumental-preflight"}, {"kind", "availability"}, {"answer", members}};
  };

  auto ok = check();
  // An empty reason means the check found instrumentals available.
  EXPECT_EQ(ok.reason, "");
  EXPECT_TRUE(ok.availability.editor_sessions);
  EXPECT_EQ(ok.availability.word_limit, 200);

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string reason;
  };
  // The first cases change the real plan or credits, the others script a single answer. A 404
  // reads as a switched-off feature and a 401 as not eligible. The last two contradict themselves,
  // allowed with a word limit of 0 and allowed with the cap hit, and must come out as
  // preflight_failed instead of being taken as available.
  const std::vector<Case> cases = {
      {"plan without instrumentals", [&] { plan(0); }, "not-eligible"},
      {"no credits", [&] { ASSERT_EQ(svc->control("POST", "/control/user", {{"credits", 0}}).status, 200); },
       "insufficient-credits"},
      {"switched off", [&] { fault(answer({{"allowed", false}, {"reason", "disabled"}})); },
       "disabled"},
      {"no such endpoint", [&] { fault({{"endpoint", "instrumental-preflight"}, {"status", 404}}); }, "disabled"},
      {"bad key", [&] { fault({{"endpoint", "instrumental-preflight"}, {"status", 401}}); }, "not-eligible"},
      {"word limit 0", [&] { fault(answer({{"wordLimit", 0}})); }, "preflight_failed"},
      {"allowed but capped", [&] { fault(answer({{"fairUseCapHit", true}})); },
       "preflight_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_EQ(check().reason, c.reason);
    // Plan and credits are reset after every case, whichever one it changed, while a scripted
    // fault is used up by the check above. The check that follows must be clean again, which shows
    // that no case leaks into the next.
    plan(50);
    ASSERT_EQ(svc->control("POST", "/control/user", {{"credits", 100}}).status, 200);
    EXPECT_EQ(check().reason, "");
  }

  // The real fair-use cap: the plan allows it, today's words are used.
  ffmpeg({"-f", "lavfi", "-i", "sine=f=440:d=4:sample_rate=44100", "-ac", "2", (tmp / "s.wav").string()});
  const std::string up = upload(read_text(tmp / "s.wav"));
  // With one word allowed, the single ensure below uses up the whole day's allowance, so the cap
  // is reached without a scripted answer.
  plan(1);
  ASSERT_EQ(call("ensure", up, json::array({kWords[0]})).status, 200);
  auto capped = check();
  EXPECT_EQ(capped.reason, "not-eligible");
  EXPECT_TRUE(capped.availability.plan_allowed && capped.availability.fair_use_cap_hit);
}

TEST_F(InstrumentalTest, DroppedUploadIsRefusedUntilTheSameSongIsSentAgain) {
  ffmpeg({"-f", "lavfi", "-i", "sine=f=440:d=4:sample_rate=44100", "-ac", "2", (tmp / "s.wav").string()});
  const std::string bytes = read_text(tmp / "s.wav");
  const std::string up = upload(bytes);
  // Sends a body for the existing upload id with the API key, without a new prepare. The id stays
  // the same, so an ensure that was refused can simply be repeated afterwards.
  auto reupload = [&](const std::string& body) {
    HttpCall c;
    c.method = "PUT";
    c.url = svc->url() + "/api/protected/instrumental/upload?uploadId=" + up;
    c.headers = {"X-API-Key: " + key, "Content-Type: application/octet-stream"};
    c.body = body;
    c.has_body = true;
    return http(c, svc->ca_file());
  };
  auto expect_stale = [&] {
    auto r = call("ensure", up);
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(r.json_body().value("error", ""), "instrumental_requires_upload") << r.body;
  };

  // Scripted: the service drops the song; it stays dropped until it is sent again.
  ASSERT_EQ(svc->control("POST", "/control/faults", {{"endpoint", "instrumental-ensure"}, {"kind", "staleUpload"}}).status,
            200);
  // Asked twice on purpose: the scripted fault fires once, so the second refusal shows that the
  // upload itself stays dropped.
  expect_stale();
  expect_stale();
  // One extra byte makes this a different song, which must not take the place of the original
  // under the same id.
  auto wrong = reupload(bytes + "x");
  EXPECT_EQ(wrong.status, 409);
  EXPECT_EQ(wrong.json_body().value("error", ""), "upload_mismatch") << wrong.body;
  // 15 MiB plus one byte, 15728641 in all. The content does not match the original either, so the
  // answer also shows that size is judged before content.
  auto big = reupload(std::string((size_t{15} << 20) + 1, 'a'));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.json_body().value("error", ""), "source-too-large") << big.body;
  auto ok = reupload(bytes);
  EXPECT_EQ(ok.status, 204) << ok.body;
  EXPECT_TRUE(ok.body.empty());
  EXPECT_EQ(call("ensure", up).status, 200);

  // Unused for more than a day, the upload is gone for real.
  ASSERT_EQ(svc->control("POST", "/control/clock", {{"advanceSeconds", 2 * 86400}}).status, 200);
  // This time no fault is scripted: two days on the service's clock have passed since the last
  // use.
  expect_stale();
  EXPECT_EQ(reupload(bytes).status, 204);
  EXPECT_EQ(call("ensure", up).status, 200);
}

TEST_F(InstrumentalTest, ScriptedFaultsReachTheClientAsScripted) {
  ffmpeg({"-f", "lavfi", "-i", "sine=f=440:d=4:sample_rate=44100", "-ac", "2", (tmp / "s.wav").string()});
  const std::string up = upload(read_text(tmp / "s.wav"));
  // The pieces are made before any fault is scripted, so the real answer is two ready words with
  // two pieces. Every case below is a departure from that baseline.
  ASSERT_EQ(ready_pieces(up)["pieces"].size(), 2u);

  // One scripted rule, the request that meets it, and what the client must see in the answer.
  struct Case {
    const char* name;
    json rule;
    std::string call;  // "ensure", "status", "pieces", "preflight"
    std::function<void(const HttpReply&)> check;
  };
  auto statuses = [](const HttpReply& r) {
    std::vector<std::string> out;
    // The named copy keeps the parsed answer alive for the whole loop; iterating over a member of
    // a temporary would leave the loop with a dangling reference.
    const json j = r.json_body();
    for (const auto& w : j["words"]) out.push_back(w.value("status", ""));
    return out;
  };
  const std::vector<Case> cases = {
      {"stuck pending", {{"endpoint", "instrumental-pieces"}, {"kind", "pending"}}, "pieces",
       [&](const HttpReply& r) {
         // The pieces exist by now, so pending comes from the script alone, and no piece may be
         // listed alongside it.
         EXPECT_EQ(statuses(r), (std::vector<std::string>{"pending", "pending"}));
         EXPECT_TRUE(r.json_body()["pieces"].empty());
       }},
      {"failed word", {{"endpoint", "instrumental-pieces"}, {"kind", "failed"}, {"words", {1}}}, "pieces",
       [&](const HttpReply& r) {
         // Word indexes in a rule count from 0, so {1} fails the second word. Its piece disappears
         // while the first word keeps its own.
         EXPECT_EQ(statuses(r), (std::vector<std::string>{"ready", "failed"}));
         EXPECT_EQ(r.json_body()["pieces"].size(), 1u);
       }},
      {"word count", {{"endpoint", "instrumental-status"}, {"kind", "wordCount"}}, "status",
       [&](const HttpReply& r) { EXPECT_EQ(r.json_body()["words"].size(), 1u); }},
      {"extra pieces", {{"endpoint", "instrumental-pieces"}, {"kind", "extraPieces"}}, "pieces",
       [&](const HttpReply& r) { EXPECT_EQ(r.json_body()["pieces"].size(), 3u); }},
      {"http url", {{"endpoint", "instrumental-pieces"}, {"kind", "pieceUrl"}, {"scheme", "http"}}, "pieces",
       [&](const HttpReply& r) {
         const json j = r.json_body();
         for (const auto& p : j["pieces"]) EXPECT_EQ(p["url"].get<std::string>().rfind("http://127.0.0.1:", 0), 0u);
       }},
      {"user info", {{"endpoint", "instrumental-pieces"}, {"kind", "pieceUrl"}, {"userInfo", "u:pw"}, {"index", 1}},
       "pieces",
       [&](const HttpReply& r) {
         auto p = r.json_body()["pieces"];
         EXPECT_EQ(p[0]["url"].get<std::string>().find('@'), std::string::npos);
         // The index limits the change to the second URL, so the first must stay free of user
         // info.
         EXPECT_EQ(p[1]["url"].get<std::string>().rfind("https://u:pw@127.0.0.1:", 0), 0u) << p.dump();
       }},
      {"reason", {{"endpoint", "instrumental-pieces"}, {"kind", "reason"}}, "pieces",
       [&](const HttpReply& r) { EXPECT_EQ(r.json_body().value("reason", ""), "insufficient-credits"); }},
      {"throttled", {{"endpoint", "instrumental-status"}, {"status", 429}, {"retryAfter", 30}}, "status",
       [&](const HttpReply& r) {
         EXPECT_EQ(r.status, 429);
         EXPECT_EQ(r.header("retry-after"), "30");
       }},
      {"named refusal",
       {{"endpoint", "instrumental-ensure"}, {"status", 403}, {"body", {{"error", "instrumental_disabled"}}}},
       "ensure",
       [&](const HttpReply& r) {
         EXPECT_EQ(r.status, 403);
         EXPECT_EQ(r.json_body().value("error", ""), "instrumental_disabled");
       }},
      {"preflight answer", {{"endpoint", "instrumental-preflight"}, {"kind", "availability"},
                            {"answer", {{"wordLimit", 0}, {"freePoolEmpty", true}}}},
       "preflight",
       [&](const HttpReply& r) {
         EXPECT_EQ(r.json_body()["wordLimit"], 0);
         EXPECT_TRUE(r.json_body()["freePoolEmpty"].get<bool>());
         // allowed was not scripted, so its real value must still be there next to the two
         // overridden members.
         EXPECT_TRUE(r.json_body()["allowed"].get<bool>());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(svc->control("POST", "/control/faults", c.rule).status, 200);
    // Preflight is a GET that concerns the account, not an upload; the other names go through the
    // POST helper.
    auto r = c.call == "preflight" ? svc->api("GET", "/api/protected/instrumental/preflight", key) : call(c.call, up);
    // Rules with a kind bend the content of an otherwise successful answer. Rules with a status
    // replace the code, which the case's own check verifies.
    if (c.rule.contains("kind")) {
      EXPECT_EQ(r.status, 200) << r.body;
    }
    c.check(r);
    // One use each: the next answer is the real one again.
    auto next = c.call == "preflight" ? svc->api("GET", "/api/protected/instrumental/preflight", key) : call(c.call, up);
    EXPECT_EQ(next.status, 200) << next.body;
    if (c.call == "pieces") {
      EXPECT_EQ(next.json_body()["pieces"].size(), 2u);
    }
  }

  // Oversized downloads: a declared length, or a chunked body without one.
  const std::string url = call("pieces", up).json_body()["pieces"][0]["url"];
  // The same signed URL serves both rounds and the final download, since nothing here moves the
  // clock. A chunked answer has no length header, which header() reports as an empty string.
  for (bool declared : {true, false}) {
    SCOPED_TRACE(declared);
    ASSERT_EQ(svc->control("POST", "/control/faults",
                           {{"endpoint", "instrumental-piece"}, {"kind", "oversized"}, {"bytes", 300000},
                            {"declared", declared}})
                  .status,
              200);
    auto d = get(url);
    EXPECT_EQ(d.status, 200);
    EXPECT_EQ(d.body.size(), 300000u);
    EXPECT_EQ(d.header("content-length"), declared ? "300000" : "");
    // The oversized body is filler and not a WAV file, so a client cannot mistake it for a long
    // piece.
    EXPECT_EQ(d.body.rfind("RIFF", 0), std::string::npos);
  }
  // With both faults used up, the URL delivers the real WAV file again.
  EXPECT_EQ(get(url).body.rfind("RIFF", 0), 0u);
}

}  // namespace
}  // namespace tessaro::testing
