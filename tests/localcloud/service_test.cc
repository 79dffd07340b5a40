// The local service as its clients see it: the real program on an ephemeral port, HTTPS
// through libcurl trusting only DIR/ca.pem, faults scripted through the control API.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <thread>

#include "base/context.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "local_service.h"
#include "proc/subprocess.h"
#include "spoken_song.h"
#include "support/test_support.h"

namespace tessaro::testing {
namespace {

using namespace std::chrono_literals;

std::string sha_hex(const std::string& bytes) { return hex_encode(sha256(bytes)); }

// Size and hash describe the real bytes, and the later PUT is checked against both. A duration of
// 0 means the client has no estimate: the field is left out and the service has to measure the
// song at start.
json prepare_body(const std::string& bytes, const std::string& content_type, double duration = 0) {
  json b = {{"fileName", "song.mp3"}, {"contentType", content_type}, {"sizeBytes", bytes.size()},
            {"file_hash", sha_hex(bytes)}, {"waitForCapacity", true}};
  if (duration > 0) b["durationSeconds"] = duration;
  return b;
}

json start_body(const std::string& upload_id, const std::string& source = "cli") {
  return {{"uploadId", upload_id}, {"clientSource", source}, {"modelId", "scribe_v2"},
          {"languageCode", "en"}, {"diarize", false}, {"tagAudioEvents", true}};
}

// The helpers follow a client's path: upload gives an upload id, start_job turns it into a job id,
// and wait_for_job polls that job to its end. They return values, so they record failures with
// EXPECT and go on; a test that cannot continue has to check the returned value itself.
class ServiceTest : public LocalServiceTest {
 protected:
  // prepare + PUT; returns the upload id.
  std::string upload(const std::string& bytes, const std::string& content_type = "audio/mpeg", double duration = 0) {
    auto p = svc->api("POST", "/api/protected/transcribe/prepare", key, prepare_body(bytes, content_type, duration));
    EXPECT_EQ(p.status, 200) << p.body;
    auto j = p.json_body();
    EXPECT_TRUE(j.contains("uploadUrl")) << p.body;
    // A queued prepare has no URL. The empty id lets callers tell that the upload was never made.
    if (!j.contains("uploadUrl")) return "";
    EXPECT_EQ(j["contentType"], content_type);
    // The PUT must carry the type given to prepare, because the service refuses another one with
    // CONTENT_TYPE_MISMATCH.
    auto put = svc->put(j["uploadUrl"].get<std::string>(), content_type, bytes);
    EXPECT_EQ(put.status, 200) << put.body;
    return j["uploadId"].get<std::string>();
  }

  // Returns an empty string when the reply has no job id, so two failed starts compare as equal.
  std::string start_job(const std::string& upload_id, const std::string& source = "cli") {
    auto s = svc->api("POST", "/api/protected/transcribe/start", key, start_body(upload_id, source));
    EXPECT_EQ(s.status, 200) << s.body;
    return s.json_body().value("jobId", "");
  }

  // Polls about five times a second until the job is completed or failed; other states, such as
  // queued and processing, just keep it waiting.
  json wait_for_job(const std::string& job_id, std::chrono::seconds limit = 300s) {
    // The limit runs on this process's steady clock, so moving the service's clock through the
    // control API does not shorten it.
    auto until = std::chrono::steady_clock::now() + limit;
    json last;
    while (std::chrono::steady_clock::now() < until) {
      auto r = svc->api("GET", "/api/protected/transcribe/status?jobId=" + job_id, key);
      EXPECT_EQ(r.status, 200) << r.body;
      last = r.json_body();
      auto st = last.value("status", "");
      if (st == "completed" || st == "failed") return last;
      std::this_thread::sleep_for(200ms);
    }
    ADD_FAILURE() << "job " << job_id << " did not finish: " << last.dump();
    // The last reply seen is returned even after a timeout, so the caller's own checks still have
    // something to print.
    return last;
  }

  std::string song_bytes(double seconds) {
    // The name holds tenths of a second, so 2 s and 2.5 s songs get separate files, music-20.mp3
    // and music-25.mp3.
    auto p = tmp / format("music-%d.mp3", {static_cast<int>(seconds * 10)});
    make_bed(p, seconds, 0.5);
    return read_text(p);
  }

};

// Checks the parts that a refusal from the protected endpoints must have: the status, a fixed
// code, an error field and a message that is not empty. The object check comes first because
// value() throws on JSON that is not an object.
void expect_refusal(const HttpReply& r, long status, const std::string& code) {
  EXPECT_EQ(r.status, status) << r.body;
  auto j = r.json_body();
  ASSERT_TRUE(j.is_object()) << r.body;
  EXPECT_EQ(j.value("code", ""), code) << r.body;
  EXPECT_TRUE(j.contains("error")) << r.body;
  EXPECT_FALSE(j.value("message", "").empty()) << r.body;
}

TEST_F(ServiceTest, KnownLyricsComeBackAlignedToTheSpeech) {
  const std::vector<std::string> words = {"we", "walk", "along", "the", "river", "when", "the", "morning",
                                          "light", "is", "golden", "and", "the", "city", "slowly", "wakes"};
  auto song_path = tmp / "spoken.mp3";
  auto song = make_spoken_song(tmp.path(), song_path, words, 0.3);
  // Capitals, punctuation, line breaks and the [Chorus] heading are here on purpose: none of them
  // may add a word to the sixteen expected ones.
  write_text(tmp / "lyrics.txt", "We walk along the river,\nwhen the morning light is golden\n[Chorus]\nand the city slowly wakes.\n");
  const std::string hash =
      std::string(trim(run_ok({localcloud_binary().string(), "lyrics", "add", "--data", svc->data_dir().string(),
                               song_path.string(), (tmp / "lyrics.txt").string()})));
  const std::string bytes = read_text(song_path);
  // The command prints the SHA-256 of the song file. The lyrics are thus tied to the file's
  // content, and they have to be added before the job that should find them is started.
  ASSERT_EQ(hash, sha_hex(bytes));

  auto job = start_job(upload(bytes, "audio/mpeg", song.seconds), "desktop");
  auto done = wait_for_job(job);
  ASSERT_EQ(done.value("status", ""), "completed") << done.dump();
  const auto& got = done["words"];
  // The loop below indexes both lists, so a different count must stop the test here.
  ASSERT_EQ(got.size(), words.size()) << done.dump();
  // Alignment over a music bed: typically 20-60 ms off espeak's word starts.
  double total_error = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    SCOPED_TRACE(format("word %d %q", {static_cast<int>(i), words[i]}));
    EXPECT_EQ(to_lower(got[i]["word"].get<std::string>()), words[i]);
    const double error = std::abs(got[i]["start"].get<double>() - song.starts[i]);
    // In seconds, for a single word. The average is held to a tighter limit after the loop.
    EXPECT_LE(error, 0.150);
    total_error += error;
    EXPECT_GT(got[i]["end"].get<double>(), got[i]["start"].get<double>());
    const double c = got[i]["confidence"].get<double>();
    EXPECT_TRUE(c >= 0 && c <= 1) << c;
    if (got[i].value("needsReview", false)) {
      EXPECT_FALSE(got[i].value("reviewReason", "").empty());
    }
  }
  // Sixteen words that are each 0.1 s off would pass the limit per word but fail this one, so a
  // general shift of the alignment is noticed.
  EXPECT_LT(total_error / static_cast<double>(words.size()), 0.080);
  // The text keeps the capitals of the lyrics, but loses the punctuation, the line breaks and the
  // heading.
  EXPECT_EQ(done.value("resultText", ""), "We walk along the river when the morning light is golden and the city slowly wakes");
  EXPECT_EQ(svc->control("GET", "/control/jobs/" + job).json_body().value("clientSource", ""), "desktop");

  // The same file again answers from the cache, charging nothing.
  const auto credits = svc->api("GET", "/api/protected/limits", key).json_body()["credits"].get<int64_t>();
  // This is a new upload with its own id, without a duration and from another client source. Only
  // the bytes are the same, and that must be enough for the cached answer.
  auto again = svc->api("POST", "/api/protected/transcribe/start", key, start_body(upload(bytes)));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_TRUE(again.json_body().value("cached", false));
  auto cached = wait_for_job(again.json_body()["jobId"].get<std::string>());
  EXPECT_EQ(cached["words"], got);
  EXPECT_EQ(svc->api("GET", "/api/protected/limits", key).json_body()["credits"].get<int64_t>(), credits);
}

TEST_F(ServiceTest, LyricsInTheFilesOwnId3TagAreAligned) {
  const std::vector<std::string> words = {"silver", "river", "golden", "morning"};
  auto song_path = tmp / "plain.mp3";
  auto song = make_spoken_song(tmp.path(), song_path, words, 0.2);
  // An ID3v2.3 tag holding one USLT frame (Latin-1, language "eng", empty descriptor).
  std::string text = "Silver river, golden morning";
  // The lengths are given because a plain literal would end at its first zero byte. The text has
  // 28 characters, so with the encoding byte, the language and the empty descriptor the frame
  // content is 33 bytes.
  std::string frame = std::string("\x00", 1) + "eng" + std::string("\x00", 1) + text;
  // The ten-byte frame header is the name, a four-byte size and two flag bytes, which makes the
  // body 43 bytes. The size is written into the lowest byte only, so the text has to stay short.
  std::string body = "USLT" + std::string{0, 0, 0, static_cast<char>(frame.size())} + std::string(2, '\0') + frame;
  // After "ID3" come version 3.0, no flags and the tag size. That size uses seven bits per byte,
  // so 43 fits into the last byte as it is; from 128 on it would have to be spread over more
  // bytes.
  std::string tag = "ID3" + std::string{3, 0, 0, 0, 0, 0, static_cast<char>(body.size())} + body;
  // No lyrics are registered for this file, so the tag is where the service gets the words from.
  const std::string bytes = tag + read_text(song_path);

  auto done = wait_for_job(start_job(upload(bytes, "audio/mpeg")));
  ASSERT_EQ(done.value("status", ""), "completed") << done.dump();
  ASSERT_EQ(done["words"].size(), words.size()) << done.dump();
  for (size_t i = 0; i < words.size(); ++i) {
    // The expected starts were taken before the tag was put in front, so the tag must not shift
    // the times.
    EXPECT_NEAR(done["words"][i]["start"].get<double>(), song.starts[i], 0.150) << words[i];
  }
}

TEST_F(ServiceTest, PreparesQueueWhenCapacityIsUsedAndResumeKeepsTheUpload) {
  const std::string bytes = song_bytes(3);
  // The next two prepares are answered as queued even though slots are free. The first prepare and
  // the first resume use this up, and the third request is granted.
  ASSERT_EQ(svc->control("POST", "/control/capacity", {{"queuePrepares", 2}}).status, 200);
  auto first = svc->api("POST", "/api/protected/transcribe/prepare", key, prepare_body(bytes, "audio/mpeg"));
  ASSERT_EQ(first.status, 200) << first.body;
  auto q = first.json_body();
  EXPECT_EQ(q.value("status", ""), "queued");
  EXPECT_FALSE(q.contains("uploadUrl"));
  const std::string id = q.value("uploadId", "");
  ASSERT_FALSE(id.empty());

  // A resume is the same prepare with the earlier id added. It must keep that id each time, or the
  // client would lose its place in the queue.
  json resume = prepare_body(bytes, "audio/mpeg");
  resume["resumeUploadId"] = id;
  auto second = svc->api("POST", "/api/protected/transcribe/prepare", key, resume).json_body();
  EXPECT_EQ(second.value("status", ""), "queued");
  EXPECT_EQ(second.value("uploadId", ""), id);
  auto third = svc->api("POST", "/api/protected/transcribe/prepare", key, resume).json_body();
  EXPECT_EQ(third.value("uploadId", ""), id);
  ASSERT_TRUE(third.contains("uploadUrl")) << third.dump();
  EXPECT_EQ(svc->put(third["uploadUrl"].get<std::string>(), "audio/mpeg", bytes).status, 200);

  // Real capacity: one slot, held by a granted upload until its URL expires.
  ASSERT_EQ(svc->control("POST", "/control/capacity", {{"capacity", 2}}).status, 200);
  // The upload granted above has its bytes but no job yet, so it holds one of the two slots. This
  // prepare takes the other.
  auto a = svc->api("POST", "/api/protected/transcribe/prepare", key, prepare_body(bytes, "audio/mpeg")).json_body();
  ASSERT_TRUE(a.contains("uploadUrl")) << a.dump();
  // Both slots are taken now, so this one waits, and asking again with its id does not change
  // that.
  auto b = svc->api("POST", "/api/protected/transcribe/prepare", key, prepare_body(bytes, "audio/mpeg")).json_body();
  EXPECT_EQ(b.value("status", ""), "queued") << b.dump();
  json resume_b = prepare_body(bytes, "audio/mpeg");
  resume_b["resumeUploadId"] = b["uploadId"];
  EXPECT_EQ(svc->api("POST", "/api/protected/transcribe/prepare", key, resume_b).json_body().value("status", ""), "queued");
  // Starting the first upload's job frees its upload slot only once the job is done.
  auto job = start_job(third["uploadId"].get<std::string>());
  ASSERT_EQ(svc->control("POST", "/control/clock", {{"advanceSeconds", 3600}}).status, 200);  // a's URL lapses
  // Both slots are free after this: one because its URL lapsed unused, the other because its job
  // is done.
  wait_for_job(job);
  auto granted = svc->api("POST", "/api/protected/transcribe/prepare", key, resume_b).json_body();
  // The waiting client is let in under the id it was given while queued.
  EXPECT_EQ(granted.value("uploadId", ""), b["uploadId"]);
  EXPECT_TRUE(granted.contains("uploadUrl")) << granted.dump();

  json unknown = prepare_body(bytes, "audio/mpeg");
  unknown["resumeUploadId"] = "up_nosuch";
  expect_refusal(svc->api("POST", "/api/protected/transcribe/prepare", key, unknown), 404, "UPLOAD_NOT_FOUND");
}

// Every refusal at start gives the upload's slot back, so refused uploads never queue the
// clients after them; and a refused upload can still be started once the reason is gone.
TEST_F(ServiceTest, StartsRefusedForAnyReasonGiveTheirSlotsBack) {
  const std::string short_song = song_bytes(2);
  // Seventy seconds is over the one-minute limit even with the grace of five seconds.
  const std::string long_song = song_bytes(70);
  const std::string text = "this is not audio at all, just some text bytes";
  ASSERT_EQ(svc->control("POST", "/control/plan", {{"maxSongMinutes", 1}}).status, 200);
  struct Case {
    const char* code;
    long status;
    std::string bytes;
    std::string content_type;
    // Null means that nothing is changed around the start, and control_path is then unused.
    json before, after;  // control /plan or /user bodies around the start
    const char* control_path;
  };
  // The first two are refused for what was uploaded, the last two for the state of the account,
  // which is changed just for the start.
  const std::vector<Case> cases = {
      {"SONG_DURATION_UNAVAILABLE", 422, text, "application/octet-stream", nullptr, nullptr, ""},
      {"SONG_TOO_LONG", 422, long_song, "audio/mpeg", nullptr, nullptr, ""},
      {"INSUFFICIENT_CREDITS", 402, short_song, "audio/mpeg", {{"credits", 0}}, {{"credits", 500}}, "/control/user"},
      {"DAILY_SONG_LIMIT", 402, short_song, "audio/mpeg", {{"dailySongLimit", 0}}, {{"dailySongLimit", 100}}, "/control/plan"},
  };
  // Twelve refusals: half again the default capacity of eight.
  std::string refused_for_credits;
  // The four cases come round three times. If refused starts kept their slots, the ninth upload
  // would be queued, return an empty id and stop the test at the assertion below.
  for (int i = 0; i < 12; ++i) {
    const Case& c = cases[static_cast<size_t>(i) % cases.size()];
    SCOPED_TRACE(format("refusal %d: %s", {i, c.code}));
    auto id = upload(c.bytes, c.content_type);
    ASSERT_FALSE(id.empty());
    // This has to wait until the upload is made, because prepare itself refuses a user without
    // credits or songs left for the day.
    if (!c.before.is_null()) {
      ASSERT_EQ(svc->control("POST", c.control_path, c.before).status, 200);
    }
    expect_refusal(svc->api("POST", "/api/protected/transcribe/start", key, start_body(id)), c.status, c.code);
    // Put back at once, or the next round's prepare would be refused instead of its start.
    if (!c.after.is_null()) {
      ASSERT_EQ(svc->control("POST", c.control_path, c.after).status, 200);
    }
    if (std::string(c.code) == "INSUFFICIENT_CREDITS") refused_for_credits = id;
  }
  auto next = svc->api("POST", "/api/protected/transcribe/prepare", key, prepare_body(short_song, "audio/mpeg"));
  ASSERT_EQ(next.status, 200) << next.body;
  // All twelve slots must be back by now, so a new client is served without queueing.
  EXPECT_EQ(next.json_body().value("status", ""), "ready") << next.body;
  EXPECT_TRUE(next.json_body().contains("uploadUrl")) << next.body;

  // The scripted result gives the job a known text, so the check below does not depend on what the
  // service would hear in a bed of music.
  ASSERT_EQ(svc->control("POST", "/control/faults",
                         {{"endpoint", "job"}, {"kind", "result"}, {"resultText", "late"},
                          {"words", {{{"word", "late"}, {"start", 0.2}, {"end", 0.6}, {"confidence", 0.9}}}}})
                .status,
            200);
  // The same upload id is started again without a new PUT: a refusal gives back the slot, but
  // keeps the uploaded bytes.
  EXPECT_EQ(wait_for_job(start_job(refused_for_credits)).value("resultText", ""), "late");
}

// An upload whose client never starts it holds its slot for the timeout on the service clock,
// through a restart, and not a moment longer.
TEST_F(ServiceTest, AnAbandonedUploadGivesItsSlotBackAfterTheTimeout) {
  constexpr int kSlotTimeout = 600;  // the default
  const std::string bytes = song_bytes(2);
  ASSERT_EQ(svc->control("POST", "/control/capacity", {{"capacity", 1}}).status, 200);
  // Takes the only slot. The assertion makes sure the upload was really granted, since otherwise
  // nothing would be blocking the next client.
  ASSERT_FALSE(upload(bytes).empty());  // never started
  auto waiting = svc->api("POST", "/api/protected/transcribe/prepare", key, prepare_body(bytes, "audio/mpeg")).json_body();
  ASSERT_EQ(waiting.value("status", ""), "queued") << waiting.dump();
  json resume = prepare_body(bytes, "audio/mpeg");
  resume["resumeUploadId"] = waiting["uploadId"];
  // Asks again for the waiting upload, always with the same id, and returns the answer.
  auto ask = [&] { return svc->api("POST", "/api/protected/transcribe/prepare", key, resume).json_body(); };

  auto st = svc->stop();
  ASSERT_TRUE(st.success()) << st.text();
  // A new process on the same data folder, so the held slot and the waiting upload can only come
  // from what was stored there.
  svc = std::make_unique<LocalService>(tmp / "data");
  ASSERT_TRUE(svc->start());
  // Posted again so that the new process has a single slot, whatever capacity it started with.
  ASSERT_EQ(svc->control("POST", "/control/capacity", {{"capacity", 1}}).status, 200);
  EXPECT_EQ(ask().value("status", ""), "queued");

  // Moves the clock 480 s on, which is 120 s short of the timeout. The margin leaves room for the
  // real time that the restart and the requests take.
  ASSERT_EQ(svc->control("POST", "/control/clock", {{"advanceSeconds", kSlotTimeout - 120}}).status, 200);
  EXPECT_EQ(ask().value("status", ""), "queued");
  // The steps add up to 720 s, well past the 600 s timeout, so the slot must be free now.
  ASSERT_EQ(svc->control("POST", "/control/clock", {{"advanceSeconds", 240}}).status, 200);
  auto granted = ask();
  EXPECT_EQ(granted.value("status", ""), "ready") << granted.dump();
  EXPECT_EQ(granted.value("uploadId", ""), waiting["uploadId"]);
  EXPECT_TRUE(granted.contains("uploadUrl")) << granted.dump();
}

TEST_F(ServiceTest, RefusalsCarryStatusCodeAndMessage) {
  const std::string bytes = song_bytes(70);
  ASSERT_EQ(svc->control("POST", "/control/plan", {{"maxSongMinutes", 1}}).status, 200);
  EXPECT_EQ(svc->api("GET", "/api/protected/limits", key).json_body().value("maxSongMinutes", 0), 1);

  // Length from the client's estimate: refused before any upload, with a five-second grace.
  auto too_long = svc->api("POST", "/api/protected/transcribe/prepare", key, prepare_body(bytes, "audio/mpeg", 66));
  // The estimate of 66 s is one second over the limit of 60 s plus the grace, and is shown as
  // 1:06.
  expect_refusal(too_long, 422, "SONG_TOO_LONG");
  EXPECT_EQ(too_long.json_body().value("message", ""),
            "Too long: 1:06 is over your plan's 1-minute song limit. DJ mixes and podcasts are a planned feature.");
  // Exactly 65 s is still accepted. The file is really 70 s long, so prepare goes by the estimate
  // alone.
  EXPECT_EQ(svc->api("POST", "/api/protected/transcribe/prepare", key, prepare_body(bytes, "audio/mpeg", 65)).status, 200);

  // Without an estimate the service measures the upload itself at start.
  auto long_upload = upload(bytes, "audio/mpeg");
  // Here no estimate was given, so prepare and PUT went through. The 1:10 in the message is the
  // measured length.
  auto at_start = svc->api("POST", "/api/protected/transcribe/start", key, start_body(long_upload));
  expect_refusal(at_start, 422, "SONG_TOO_LONG");
  EXPECT_EQ(at_start.json_body().value("message", ""),
            "Too long: 1:10 is over your plan's 1-minute song limit. DJ mixes and podcasts are a planned feature.");

  const std::string noise = "this is not audio at all, just some text bytes";
  // The bytes are accepted as an upload because their type, size and hash agree; only the start
  // has to find a length in them.
  expect_refusal(svc->api("POST", "/api/protected/transcribe/start", key, start_body(upload(noise, "application/octet-stream"))),
                 422, "SONG_DURATION_UNAVAILABLE");

  // The song limit is raised along with this, so the length can no longer be the reason for the
  // refusal.
  ASSERT_EQ(svc->control("POST", "/control/plan", {{"maxSongMinutes", 10}, {"dailySongLimit", 0}}).status, 200);
  expect_refusal(svc->api("POST", "/api/protected/transcribe/prepare", key, prepare_body(bytes, "audio/mpeg")), 402,
                 "DAILY_SONG_LIMIT");
  // The daily limit is lifted again before the credits go to zero, so the next refusal has just
  // one cause.
  ASSERT_EQ(svc->control("POST", "/control/plan", {{"dailySongLimit", 100}}).status, 200);
  ASSERT_EQ(svc->control("POST", "/control/user", {{"credits", 0}}).status, 200);
  expect_refusal(svc->api("POST", "/api/protected/transcribe/prepare", key, prepare_body(bytes, "audio/mpeg")), 402,
                 "INSUFFICIENT_CREDITS");
  ASSERT_EQ(svc->control("POST", "/control/user", {{"credits", 100}}).status, 200);

  struct KeyCase {
    const char* name;
    std::string key;
    long status;
    const char* code;
  };
  // A spare key is revoked, because the fixture's key has to stay valid for the checks that
  // follow.
  auto spare = svc->control("POST", "/control/keys").json_body().value("key", "");
  ASSERT_TRUE(svc->control("POST", "/control/keys/revoke", {{"key", spare}}).json_body().value("revoked", false));
  // A revoked key is told apart from an unknown one here, 403 against 401, while the review
  // endpoint answers 401 invalid_api_key for both.
  for (const auto& c : std::vector<KeyCase>{{"missing", "", 401, "MISSING_API_KEY"},
                                            {"unknown", "tsk_0123456789", 401, "INVALID_API_KEY"},
                                            {"revoked", spare, 403, "API_KEY_REVOKED"}}) {
    SCOPED_TRACE(c.name);
    expect_refusal(svc->api("GET", "/api/protected/limits", c.key), c.status, c.code);
    expect_refusal(svc->api("POST", "/api/protected/transcribe/prepare", c.key, prepare_body(bytes, "audio/mpeg")),
                   c.status, c.code);
  }
  // A valid key in the query string is never accepted, with or without the header.
  for (const char* param : {"apiKey", "api_key", "key", "X-API-Key"}) {
    SCOPED_TRACE(param);
    expect_refusal(svc->api("GET", format("/api/protected/limits?%s=%s", {param, key}), ""), 400, "API_KEY_IN_QUERY");
    // The same request with a valid header is refused as well, so a key in the URL is an error in
    // itself and not merely ignored.
    expect_refusal(svc->api("GET", format("/api/protected/limits?%s=%s", {param, key}), key), 400, "API_KEY_IN_QUERY");
  }
  expect_refusal(svc->api("GET", "/api/protected/transcribe/status?jobId=job_nosuch", key), 404, "JOB_NOT_FOUND");
  expect_refusal(svc->api("POST", "/api/protected/transcribe/prepare", key, prepare_body(bytes, "text/html")), 415,
                 "UNSUPPORTED_CONTENT_TYPE");
}

TEST_F(ServiceTest, UploadUrlsAreSignedTypedAndExpire) {
  const std::string bytes = song_bytes(2);
  auto p = svc->api("POST", "/api/protected/transcribe/prepare", key, prepare_body(bytes, "audio/mpeg")).json_body();
  const std::string url = p.value("uploadUrl", "");
  ASSERT_FALSE(url.empty());
  // The URL carries its own signature and must not give away the API key.
  ASSERT_EQ(url.find(key), std::string::npos);

  // The refusals from here on must not use up the URL, because the correct PUT near the end of the
  // test is made with the same one.
  expect_refusal(svc->put(url, "audio/wav", bytes), 415, "CONTENT_TYPE_MISMATCH");
  expect_refusal(svc->put(url, "audio/mpeg", bytes.substr(1)), 400, "SIZE_MISMATCH");
  std::string changed = bytes;
  // Changes one byte in the middle and keeps the length, so the size check passes and only the
  // hash can tell.
  changed[changed.size() / 2] ^= 0x55;
  expect_refusal(svc->put(url, "audio/mpeg", changed), 400, "HASH_MISMATCH");
  std::string forged = url;
  // Picks a digit that differs from the present last character, so the signature is changed
  // whatever it ends with.
  forged.back() = forged.back() == '0' ? '1' : '0';
  expect_refusal(svc->put(forged, "audio/mpeg", bytes), 403, "SIGNATURE_MISMATCH");
  // The signature covers the expiry, so a later one cannot be written in.
  auto at = url.find("expires=") + 8;
  // Puts a 9 in front of the expiry's digits, right after "expires=", which is eight characters
  // long. A value of 1700 would become 91700, far later than the one that was signed.
  std::string extended = url.substr(0, at) + "9" + url.substr(at);
  expect_refusal(svc->put(extended, "audio/mpeg", bytes), 403, "SIGNATURE_MISMATCH");

  // A little over fifteen minutes is past the URL's life. The PUT is otherwise correct, so the
  // expiry is the only thing wrong with it.
  ASSERT_EQ(svc->control("POST", "/control/clock", {{"advanceSeconds", 901}}).status, 200);
  expect_refusal(svc->put(url, "audio/mpeg", bytes), 403, "UPLOAD_URL_EXPIRED");
  // An offset of 0 takes back the advance, so the unchanged URL is valid again and the upload goes
  // through.
  ASSERT_EQ(svc->control("POST", "/control/clock", {{"offsetSeconds", 0}}).status, 200);
  EXPECT_EQ(svc->put(url, "audio/mpeg", bytes).status, 200);
  expect_refusal(svc->api("POST", "/api/protected/transcribe/start", key, json{{"uploadId", p["uploadId"]}, {"clientSource", "web"}}),
                 400, "INVALID_REQUEST");
}

TEST_F(ServiceTest, ScriptedHttpFaultsAreSeenExactly) {
  // With a count of 2 the rule answers two requests, and the third gets the real reply.
  ASSERT_EQ(svc->control("POST", "/control/faults",
                         {{"endpoint", "limits"}, {"status", 429}, {"retryAfter", 1}, {"count", 2}})
                .status,
            200);
  for (int i = 0; i < 2; ++i) {
    auto r = svc->api("GET", "/api/protected/limits", key);
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.header("retry-after"), "1");
  }
  EXPECT_EQ(svc->api("GET", "/api/protected/limits", key).status, 200);

  // Four rules for one endpoint are posted together. They are used in the order listed, one for
  // each request, and the checks below rely on that order.
  json faults = {{"faults",
                  {{{"endpoint", "limits"}, {"status", 503}, {"rawBody", "<html>down</html>"}, {"contentType", "text/html"}},
                   {{"endpoint", "limits"}, {"kind", "redirect"}, {"location", "https://example.invalid/elsewhere"}},
                   {{"endpoint", "limits"}, {"kind", "malformed"}},
                   {{"endpoint", "limits"}, {"status", 429}, {"body", {{"code", "SONG_TOO_LONG"}, {"message", "x"}}}}}}};
  ASSERT_EQ(svc->control("POST", "/control/faults", faults).status, 200);
  auto down = svc->api("GET", "/api/protected/limits", key);
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body, "<html>down</html>");
  auto moved = svc->api("GET", "/api/protected/limits", key);
  // The redirect itself is what the test sees, so the client has not followed it.
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.header("location"), "https://example.invalid/elsewhere");
  auto broken = svc->api("GET", "/api/protected/limits", key);
  EXPECT_EQ(broken.status, 200);
  // The status says success while the body is not JSON, so a client cannot go by the status alone.
  EXPECT_FALSE(parse_json(broken.body).has_value());
  auto scripted = svc->api("GET", "/api/protected/limits", key);
  EXPECT_EQ(scripted.status, 429);
  // The body's code does not fit a 429. It comes through as scripted, which lets tests give
  // clients contradictory answers.
  EXPECT_EQ(scripted.json_body().value("code", ""), "SONG_TOO_LONG");
  EXPECT_EQ(svc->api("GET", "/api/protected/limits", key).status, 200);
  // Rules that have been used are gone from the list, so they cannot leak into later requests.
  EXPECT_TRUE(svc->control("GET", "/control/faults").json_body()["faults"].empty());

  // An upload URL that fails once, then takes the same bytes.
  const std::string bytes = song_bytes(2);
  auto p = svc->api("POST", "/api/protected/transcribe/prepare", key, prepare_body(bytes, "audio/mpeg")).json_body();
  ASSERT_EQ(svc->control("POST", "/control/faults", {{"endpoint", "upload"}, {"status", 500}}).status, 200);
  EXPECT_EQ(svc->put(p["uploadUrl"].get<std::string>(), "audio/mpeg", bytes).status, 500);
  // The failed attempt has not used up the URL, so a client can simply repeat the PUT.
  EXPECT_EQ(svc->put(p["uploadUrl"].get<std::string>(), "audio/mpeg", bytes).status, 200);

  // The control API itself wants its token.
  HttpCall c;
  c.url = svc->url() + "/control/faults";
  EXPECT_EQ(http(c, svc->ca_file()).status, 401);
  // A wrong token of the right length, so a check that looked only at the length would be caught.
  c.headers = {"X-Admin-Token: " + std::string(svc->admin_token().size(), 'a')};
  EXPECT_EQ(http(c, svc->ca_file()).status, 401);
}

TEST_F(ServiceTest, ScriptedJobOutcomes) {
  const std::string bytes = song_bytes(2);
  // One scripted rule and the end it should lead to. The code and the review flag are compared for
  // failed jobs only.
  struct Case {
    json fault;
    const char* status;
    const char* code;
    bool review;
  };
  const std::vector<Case> cases = {
      {{{"endpoint", "job"}, {"kind", "fail"}, {"errorCode", "PROVIDER_DOWN"}, {"errorMessage", "provider is down"}},
       "failed", "PROVIDER_DOWN", false},
      {{{"endpoint", "job"}, {"kind", "review"}, {"errorMessage", "needs a person"}},
       "failed", "TRANSCRIPTION_REVIEW_REQUIRED", true},
      {{{"endpoint", "job"}, {"kind", "result"}, {"resultText", "one two"},
        {"words", {{{"word", "one"}, {"start", 0.1}, {"end", 0.3}, {"confidence", 0.9}}}}},
       "completed", "", false},
      {{{"endpoint", "job"}, {"kind", "queued"}, {"seconds", 1}}, "completed", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault.dump());
    // The rule is posted before the start that it is meant for, because the next job takes it.
    ASSERT_EQ(svc->control("POST", "/control/faults", c.fault).status, 200);
    auto job = start_job(upload(bytes));
    // This state lasts only a second, so it is read before wait_for_job, which would pass over it.
    if (c.fault["kind"] == "queued") {
      EXPECT_EQ(svc->api("GET", "/api/protected/transcribe/status?jobId=" + job, key).json_body().value("status", ""), "queued");
    }
    auto done = wait_for_job(job);
    EXPECT_EQ(done.value("status", ""), c.status);
    if (std::string(c.status) == "failed") {
      EXPECT_EQ(done.value("errorCode", ""), c.code);
      // The default is the opposite of the expected value, so a reply without the field fails in
      // both cases.
      EXPECT_EQ(done.value("requiresReview", !c.review), c.review);
      EXPECT_FALSE(done.value("errorMessage", "").empty());
    }
    if (c.fault["kind"] == "result") {
      EXPECT_EQ(done["words"].size(), 1u);
    }
  }

  // A stalled job stays "processing"; a slow one gets there and then finishes.
  ASSERT_EQ(svc->control("POST", "/control/faults", {{"endpoint", "job"}, {"kind", "stall"}}).status, 200);
  // This start takes the stall rule, so the slow rule may only be posted after it.
  auto stalled = start_job(upload(bytes));
  ASSERT_EQ(svc->control("POST", "/control/faults", {{"endpoint", "job"}, {"kind", "slow"}, {"seconds", 1}}).status, 200);
  // Another song: a start of the stalled one's file would be answered with the stalled job.
  auto slow = start_job(upload(song_bytes(2.5)));
  // Half of the scripted second, which should find the slow job still at work.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(svc->api("GET", "/api/protected/transcribe/status?jobId=" + slow, key).json_body().value("status", ""), "processing");
  EXPECT_EQ(wait_for_job(slow).value("status", ""), "completed");
  // Read after the other job has finished, so one stalled job neither ends by itself nor holds up
  // the rest.
  EXPECT_EQ(svc->api("GET", "/api/protected/transcribe/status?jobId=" + stalled, key).json_body().value("status", ""), "processing");
}

TEST_F(ServiceTest, AStartSentAgainWhileItsJobRunsIsChargedOnce) {
  // Songs counted today and credits left, read together so that the two can be compared as one
  // value. A missing field shows up as -1.
  auto charged = [&] {
    auto l = svc->api("GET", "/api/protected/limits", key).json_body();
    return std::pair{l.value("songsToday", -1), l.value("credits", -1)};
  };
  const auto before = charged();
  // The job stays "processing", as a long song's would while its client restarts.
  ASSERT_EQ(svc->control("POST", "/control/faults", {{"endpoint", "job"}, {"kind", "stall"}}).status, 200);
  const std::string bytes = song_bytes(2);
  const std::string first = upload(bytes);
  // Two starts of one upload at once (a retry racing the first): one job between them.
  auto a = std::async(std::launch::async, [&] { return start_job(first); });
  // The async policy gives each start its own thread. Under the default policy a call could be put
  // off until get(), and the two starts would then run one after the other.
  auto b = std::async(std::launch::async, [&] { return start_job(first); });
  const std::string job = a.get();
  // Needed before the comparison, because two failed starts would both return an empty id and look
  // like the same job.
  ASSERT_FALSE(job.empty());
  EXPECT_EQ(b.get(), job);
  const auto once = charged();
  EXPECT_EQ(once.first, before.first + 1);
  // The price of a song is not fixed here; it only has to cost something.
  EXPECT_LT(once.second, before.second);
  // A restarted client uploads the song anew and starts that upload: the running job answers.
  EXPECT_EQ(start_job(upload(bytes)), job);
  // Neither the song count nor the credits may move, although this was a new upload with a new id.
  EXPECT_EQ(charged(), once);
  // Another song is a job of its own, charged as usual.
  const std::string other = start_job(upload(song_bytes(3)));
  EXPECT_NE(other, job);
  EXPECT_EQ(charged().first, once.first + 1);
  EXPECT_EQ(wait_for_job(other).value("status", ""), "completed");
}

TEST_F(ServiceTest, RecordsSurviveARestart) {
  const std::string bytes = song_bytes(2);
  // A scripted result gives the record words and a text, so the comparison after the restart has
  // something to lose.
  ASSERT_EQ(svc->control("POST", "/control/faults",
                         {{"endpoint", "job"}, {"kind", "result"}, {"resultText", "kept"},
                          {"words", {{{"word", "kept"}, {"start", 0.5}, {"end", 0.9}, {"confidence", 0.8}}}}})
                .status,
            200);
  auto job = start_job(upload(bytes));
  auto before = wait_for_job(job);
  ASSERT_EQ(before.value("status", ""), "completed");
  ASSERT_EQ(svc->control("POST", "/control/plan", {{"maxSongMinutes", 42}}).status, 200);
  // Both are copied before the stop, to compare them with what the new process offers.
  const auto old_ca = read_text(svc->ca_file());
  const auto old_key = key;

  auto st = svc->stop();
  EXPECT_TRUE(st.success()) << st.text();
  // The new object is given the same folder, so whatever it still knows was read from there.
  svc = std::make_unique<LocalService>(tmp / "data");
  ASSERT_TRUE(svc->start());
  key = svc->api_key();
  // Clients that have stored the key, or trust the old certificate file, must go on working
  // without being set up again.
  EXPECT_EQ(key, old_key);
  EXPECT_EQ(read_text(svc->ca_file()), old_ca);
  auto after = svc->api("GET", "/api/protected/transcribe/status?jobId=" + job, key);
  ASSERT_EQ(after.status, 200) << after.body;
  // The whole status reply is compared, so a field that is lost or changed by the restart is
  // noticed.
  EXPECT_EQ(after.json_body(), before);
  auto limits = svc->api("GET", "/api/protected/limits", key).json_body();
  EXPECT_EQ(limits.value("maxSongMinutes", 0), 42);
  // The count must outlive the restart too, or restarting would reset the daily limit.
  EXPECT_EQ(limits.value("songsToday", 0), 1);
}

TEST(LocalServiceCommandLine, HelpNamesEveryFlag) {
  auto out = run_ok({localcloud_binary().string(), "serve", "--help"});
  for (const char* flag : {"--data", "--port", "--releases", "--capacity", "--workers", "--threads", "--model", "--upload-ttl",
                           "--slot-timeout"}) {
    EXPECT_NE(out.find(flag), std::string::npos) << flag << "\n" << out;
  }
  TempDir d;
  auto key1 = run_ok({localcloud_binary().string(), "key", "--data", (d / "x").string()});
  // The first call had to create the key in a folder that did not exist yet; the second must print
  // that key and not make another.
  EXPECT_EQ(key1, run_ok({localcloud_binary().string(), "key", "--data", (d / "x").string()}));
  EXPECT_EQ(key1.rfind("tsk_", 0), 0u);
  // Exactly owner read and write: permissions for the group or others would fail the comparison.
  EXPECT_EQ(std::filesystem::status(d / "x" / "api-key").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The store holds only the key's hash.
  auto db = read_text(d / "x" / "localcloud.db") + (path_exists(d / "x" / "localcloud.db-wal") ? read_text(d / "x" / "localcloud.db-wal") : "");
  // SQLite can keep recent writes in the -wal file until they are moved into the database, so both
  // are searched. The printed key is trimmed first: with its newline it would probably not be
  // found even if the key were stored.
  EXPECT_EQ(db.find(std::string(trim(key1))), std::string::npos);
}

// Two services never share a port: the second one says why and exits, and the first keeps it.
TEST(LocalServiceCommandLine, ASecondServiceOnABusyPortExitsWithItsMessage) {
  TempDir d;
  LocalService first(d / "first");
  auto started = first.start();
  ASSERT_TRUE(started) << started.error().text();
  // The port is what follows the last colon of the URL.
  const std::string port = first.url().substr(first.url().rfind(':') + 1);
  // The time limit ends a second service that wrongly keeps running, so the test fails instead of
  // hanging.
  auto second = proc::run(Context::with_timeout(Context::background(), 60s),
                          {localcloud_binary().string(), "serve", "--data", (d / "second").string(), "--port", port});
  ASSERT_FALSE(second.ok()) << second.out;
  EXPECT_EQ(second.error->text(), "exit status 1") << second.err_text;
  // It must not announce itself before it has the port, since a caller waiting for that word would
  // take it for a working service.
  EXPECT_EQ(second.out.find("listening"), std::string::npos) << second.out;
  EXPECT_NE(second.err_text.find("127.0.0.1:" + port + ": address in use"), std::string::npos) << second.err_text;
  // The failed attempt must leave the first service answering on its port.
  auto health = first.control("GET", "/control/health");
  EXPECT_EQ(health.status, 200) << health.body << health.curl_error;
  auto st = first.stop();
  EXPECT_TRUE(st.success()) << st.text();
}

}  // namespace
}  // namespace tessaro::testing
