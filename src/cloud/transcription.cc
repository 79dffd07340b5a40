/*
 * Turns a song file into a transcription in four stages: prepare, upload, start, then polling
 * until the job completes or fails. The public entry point first refuses a song over the plan's
 * limit, then drives a Job through the stages; the upload id from prepare feeds start, whose job
 * id feeds the polling. Requests to the service's own API share one path through the retry loop,
 * while the audio goes straight to the URL that prepare returned. Answers are decoded by free
 * functions that need no network, and a member of the wrong type fails the whole answer.
 */
#include "cloud/transcription.h"

#include <mutex>
#include <regex>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json_decode.h"
#include "base/text.h"
#include "cloud/backend_error.h"
#include "cloud/endpoints.h"
#include "cloud/round_trip.h"
#include "cloud/song_limits.h"

namespace tessaro::cloud {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Guards clock_hook, which is also called with the lock held, so a hook must not call
// set_job_clock_hook itself or it would deadlock.
std::mutex clock_mu;
std::function<std::chrono::steady_clock::time_point()> clock_hook;

std::chrono::steady_clock::time_point job_now() {
  std::lock_guard l(clock_mu);
  return clock_hook ? clock_hook() : std::chrono::steady_clock::now();
}

const httpretry::Client kJobClient{std::chrono::duration_cast<std::chrono::milliseconds>(kJobRequestTimeout), false};


// Reads members of a service's answer in turn: absent or null keeps the value, a value of
// another type is the error of the whole answer. Errors stay values here: a malformed answer is
// an expected outcome of talking to a server, not an exceptional one.
class AnswerReader {
 public:
  explicit AnswerReader(const json& obj) : obj_(obj) {}
  // The first error sticks: members after it are not read and keep their values, so a chain needs
  // just one check at its end.
  template <class T>
  AnswerReader& operator()(const char* key, T& out) {
    if (!error_)
      if (auto r = decode_member(obj_, key, out); !r) error_ = r.error();
    return *this;
  }
  [[nodiscard]] Result<> result() const {
    if (error_) return fail(*error_);
    return {};
  }

 private:
  // Held by reference, so the object must outlive the reader; the readers here are used up while
  // it is still in scope.
  const json& obj_;
  std::optional<Error> error_;
};

// The body as a JSON object, or why it is not one.
[[nodiscard]] Result<json> parse_answer(std::string_view body, const char* what) {
  auto j = parse_json(body);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail(format("%s answer is not an object", {what}));
  return j;
}

// Cuts at either kind of slash, so only the file's own name is sent and not its folders.
std::string base_name(const std::string& path) {
  auto sep = path.find_last_of("/\\");
  return sep == std::string::npos ? path : path.substr(sep + 1);
}

// The answer's words; an entry that is not an object stays an empty word, a member of the
// wrong type makes the whole answer malformed.
[[nodiscard]] Result<std::vector<effects::CoreWord>> words_of(const json& answer) {
  std::vector<effects::CoreWord> out;
  auto it = answer.find("words");
  // A missing or non-array member means no words, not an error; answers about an unfinished job
  // may well lack it.
  if (it == answer.end() || !it->is_array()) return out;
  // Tested before the reserve, so an oversized list is refused without allocating for it.
  if (it->size() > kMaxAnswerWords) return fail(format("words: more than %d words", {kMaxAnswerWords}));
  out.reserve(it->size());
  for (const auto& w : *it) {
    effects::CoreWord cw;
    if (w.is_object()) {
      auto read = AnswerReader(w)("word", cw.word)("start", cw.start)("end", cw.end)("confidence", cw.confidence)(
          "action", cw.action)("needsReview", cw.needs_review)("reviewReason", cw.review_reason);
      if (auto r = read.result(); !r) return fail(r.error());
    }
    // Pushed for a non-object entry too, which keeps each word at the index it had in the answer.
    out.push_back(std::move(cw));
  }
  return out;
}

// One transcription's shared state. It refers to the caller's context, key and options, so it must
// not outlive that call.
struct Job {
  const Ctx& ctx;
  std::string base;
  const std::string& api_key;
  const TranscribeOptions& opts;
  bool queued_reported = false;

  void report(const std::string& phase) {
    if (opts.progress) opts.progress(phase);
  }

  // One protocol request through the retry loop; a non-2xx answer becomes the service's refusal.
  Result<HttpResponse> exchange(const std::string& what, const std::string& method, const std::string& path,
                                const std::string& body, bool retry_gateway) {
    // The lambda builds a fresh request whenever the retry loop asks for one. Capturing by
    // reference works because the round trip finishes before exchange returns.
    auto resp = tessaro_round_trip(ctx, kJobClient, what, retry_gateway, [&]() -> Result<HttpRequest> {
      HttpRequest r;
      r.method = method;
      r.url = base + path;
      r.headers = {{"X-API-Key", api_key}};
      if (method == "POST") {
        r.headers.emplace_back("Content-Type", "application/json");
        r.body = body;
      }
      return r;
    });
    if (!resp) return fail(resp.error());
    if (resp->status < 200 || resp->status > 299) return fail(parse_tessaro_error_body(what, resp->status, resp->body));
    return resp;
  }

  Result<PrepareAnswer> prepare(const std::string& text) {
    auto resp = exchange("prepare", "POST", "/api/protected/transcribe/prepare", text, true);
    if (!resp) return fail(resp.error());
    return decode_prepare_answer(resp->body);
  }

  // Asks for an upload slot until the service grants one or reports a status other than queued.
  // The request is taken by value, so the resume id added here stays out of the caller's copy and
  // a later round begins afresh.
  Result<PrepareAnswer> prepare_queued(json request, bool& queued_this_round) {
    auto wait = 5s;
    std::string resume;
    bool logged = false;
    for (;;) {
      if (!resume.empty()) request["resumeUploadId"] = resume;
      // json writes members in sorted order; a file name that is not UTF-8 is sent with U+FFFD
      // in place of its bad bytes rather than refused.
      auto answer = prepare(request.dump(-1, ' ', false, json::error_handler_t::replace));
      if (!answer) return answer;
      // An answer without a URL can leave here when its status is not queued; upload then refuses
      // it.
      if (!answer->upload_url.empty() || answer->status != "queued") return answer;
      // Sent back with the next request, so that it refers to the same upload instead of asking
      // for a new one.
      resume = answer->upload_id;
      // Reported once per round; the flag also tells the caller to report "transcribing" when the
      // wait is over.
      if (!queued_this_round) {
        queued_this_round = true;
        report("queued");
      }
      if (!logged) {
        logged = true;
        httpretry::log_line("[transcription] provider=tessaro status=queued waiting for capacity");
      }
      if (auto s = httpretry::sleep_ctx(ctx, wait); !s) return fail(s.error());
      // Waits run 5, 10, 20, then 30 seconds from there on.
      wait = std::min<std::chrono::seconds>(wait * 2, 30s);
    }
  }

  Result<> upload(const PrepareAnswer& a, const std::string& bytes) {
    HttpRequest r;
    r.method = "PUT";
    // The URL is used as it came and the API key is not attached, so the key is not passed to the
    // storage address.
    r.url = a.upload_url;
    r.headers = {{"Content-Type", a.content_type}};
    r.body = bytes;
    if (a.upload_url.empty()) return fail("could not create audio upload request");
    auto resp = httpretry::send(ctx, kJobClient, r);
    if (!resp) {
      if (ctx && ctx->done()) return fail(*ctx->err());
      return fail("audio upload failed. Check your network connection");
    }
    if (resp->status < 200 || resp->status > 299) return fail(format("audio upload failed (HTTP %d)", {resp->status}));
    return {};
  }

  Result<std::string> start(const std::string& upload_id) {
    json body = {{"uploadId", upload_id},
                 {"clientSource", ctx && ctx->value<bool>(kDesktopTranscriptionKey) ? "desktop" : "cli"},
                 {"modelId", "scribe_v2"},
                 {"languageCode", opts.language_code.empty() ? "en" : opts.language_code},
                 {"diarize", false},
                 {"tagAudioEvents", true}};
    std::string text = body.dump();  // json keeps members sorted by name
    // Gateway errors are not retried here, unlike in prepare and status: such an error does not
    // tell whether the job was created, and asking again could start a second one.
    auto resp = exchange("start", "POST", "/api/protected/transcribe/start", text, false);
    if (!resp) return fail(resp.error());
    return decode_start_answer(resp->body);
  }

  // Polls at growing intervals until the job completes, fails or stalls. Time spent queued does
  // not count towards the stall limit, while time in any other unfinished status does.
  Result<StatusAnswer> poll(const std::string& job_id) {
    auto began = job_now();
    auto stall_deadline = began + kStallLimit;
    auto interval = std::chrono::seconds(2);
    bool in_queue = false, notice_written = false;
    int queued_count = 0;
    int lost_polls = 0;
    for (;;) {
      if (ctx && ctx->done()) return fail(*ctx->err());
      // Measured on job_now, so a test can reach the limit through the clock hook without waiting
      // for it.
      if (job_now() > stall_deadline)
        return fail(format("transcription stalled: job %s did not complete within %s", {job_id, go_duration(kStallLimit)}));
      // Sleeps before the first request as well, since a job just started is unlikely to be done.
      if (auto s = httpretry::sleep_ctx(ctx, interval); !s) return fail(s.error());
      auto resp = exchange("status", "GET", "/api/protected/transcribe/status?jobId=" + job_id, "", true);
      // The job runs on the service whatever happens to one status request; a dropped
      // connection during a wait of minutes must not throw away a paid transcription.
      if (!resp && resp.error().is<ConnectionError>() && ++lost_polls <= kLostPollsTolerated) {
        httpretry::log_line(format("[transcription] status request failed, asking again: %s", {resp.error().text()}));
        // Skips the doubling below, so the next request follows after the same interval; the
        // context and the stall limit are still checked first.
        continue;
      }
      if (!resp) return fail(resp.error());
      // Just losses in a row count: an answer in between restores the full tolerance.
      lost_polls = 0;
      auto answer = decode_status_answer(resp->body);
      if (!answer) return fail(answer.error());
      const std::string& status = answer->status;
      if (status == "failed") {
        std::string message = answer->requires_review || answer->error_code == "TRANSCRIPTION_REVIEW_REQUIRED"
                                  ? "transcription requires Tessaro manual review; it was not resubmitted automatically"
                                  : answer->error_message.empty() ? "transcription failed" : answer->error_message;
        return fail(backend_error({0, "", answer->error_code, message}));
      }
      if (status == "queued") {
        // Each queued answer moves the deadline on, so a long queue is not taken for a stalled
        // job.
        stall_deadline = job_now() + kStallLimit;
        if (!in_queue) report("queued");
        // Logs on every fifth queued answer in a row. With waits of 2, 4, 8, 15 and 15 seconds the
        // first such line comes after about 44 seconds; the added 500 ms round to the nearest
        // second.
        if (++queued_count % 5 == 0) {
          auto secs = std::chrono::duration_cast<std::chrono::seconds>(job_now() - began + 500ms);
          httpretry::log_line(format("[transcription] provider=tessaro still queued after %s", {go_duration(secs)}));
        }
        if (!notice_written) {
          notice_written = true;
          httpretry::log_line("[transcription] provider=tessaro status=queued waiting for retry capacity");
        }
        in_queue = true;
      } else if (status == "completed") {
        return std::move(*answer);
      } else {
        // Any status not handled above counts as running. Progress is reported only on leaving the
        // queue, so repeated polls stay silent.
        if (in_queue) report("transcribing");
        in_queue = false;
        queued_count = 0;
      }
      // Gives 2, 4, 8, then 15 seconds: quick answers for short jobs, few requests for long ones.
      interval = std::min<std::chrono::seconds>(interval * 2, 15s);
    }
  }
};

}  // namespace

Result<PrepareAnswer> decode_prepare_answer(std::string_view body) {
  auto wrap = [](const Error& e) { return fail(errorf("error parsing prepare response: %w", {e})); };
  auto j = parse_answer(body, "prepare");
  if (!j) return wrap(j.error());
  PrepareAnswer a;
  auto read = AnswerReader(*j)("uploadId", a.upload_id)("objectKey", a.object_key)("uploadUrl", a.upload_url)(
      "expiresAt", a.expires_at)("contentType", a.content_type)("status", a.status);
  // Absent members pass and stay empty, which is why the callers test the URL and the status
  // themselves.
  if (auto r = read.result(); !r) return wrap(r.error());
  return a;
}

Result<std::string> decode_start_answer(std::string_view body) {
  auto wrap = [](const Error& e) { return fail(errorf("error parsing start response: %w", {e})); };
  auto j = parse_answer(body, "start");
  if (!j) return wrap(j.error());
  std::string job_id;
  if (auto r = AnswerReader(*j)("jobId", job_id).result(); !r) return wrap(r.error());
  return job_id;
}

Result<StatusAnswer> decode_status_answer(std::string_view body) {
  auto wrap = [](const Error& e) { return fail(errorf("error parsing status response: %w", {e})); };
  auto parsed = parse_answer(body, "status");
  if (!parsed) return wrap(parsed.error());
  StatusAnswer a;
  auto read = AnswerReader(*parsed)("status", a.status)("errorCode", a.error_code)("errorMessage", a.error_message)(
      "requiresReview", a.requires_review)("resultText", a.text);
  if (auto r = read.result(); !r) return wrap(r.error());
  // A malformed word list is a malformed answer, found at once rather than after completion.
  auto words = words_of(*parsed);
  if (!words) return wrap(words.error());
  a.words = std::move(*words);
  // Must come after words_of has read the object, since the move empties it.
  a.raw = std::move(*parsed);
  return a;
}

// An empty function brings back the real steady clock.
void set_job_clock_hook(std::function<std::chrono::steady_clock::time_point()> fn) {
  std::lock_guard l(clock_mu);
  clock_hook = std::move(fn);
}

std::string content_type_for_path(const std::string& path) {
  auto dot = path.rfind('.');
  auto sep = path.find_last_of("/\\");
  // A dot before the last separator belongs to a folder: "my.songs/track" has no extension and
  // gets the generic type.
  if (dot == std::string::npos || (sep != std::string::npos && sep > dot)) return "application/octet-stream";
  std::string ext = to_lower(path.substr(dot));
  if (ext == ".mp3") return "audio/mpeg";
  if (ext == ".wav") return "audio/wav";
  if (ext == ".flac") return "audio/flac";
  if (ext == ".m4a") return "audio/mp4";
  if (ext == ".aac") return "audio/aac";
  if (ext == ".ogg" || ext == ".opus") return "audio/ogg";
  return "application/octet-stream";
}

// Returns 0 when the length cannot be found; the caller then skips the limit check and sends no
// duration.
double estimate_audio_duration(const proc::ToolRunner& tools, const fs::path& path) {
  if (auto d = probe_audio_duration(tools, path); d && *d > 0) return *d;
  auto ffmpeg = tools.resolve("ffmpeg");
  if (!ffmpeg) return 0;
  // Without an output file ffmpeg exits with an error after printing the input's details to
  // stderr, so the exit status is left unchecked and the text searched instead.
  auto r = tools.run_command(Context::background(), *ffmpeg, {"-hide_banner", "-i", proc::tool_file_arg(path)});
  static const std::regex pattern(R"(Duration:\s*(\d+):(\d{2}):(\d{2}(?:\.\d+)?))");
  std::smatch m;
  if (!std::regex_search(r.err_text, m, pattern)) return 0;
  // "00:03:25.50" gives 0 + 180 + 25.5 = 205.5 seconds.
  return std::stod(m[1]) * 3600 + std::stod(m[2]) * 60 + std::stod(m[3]);
}

Result<std::string> file_hash(const fs::path& path) {
  auto data = read_file(path);
  if (!data) return fail(data.error());
  return hex_encode(sha256(*data));
}

Result<TranscriptionResult> transcribe_audio_with_tessaro_backend_progress(const Ctx& ctx, const fs::path& file,
                                                                           const std::string& api_key,
                                                                           const std::string& base_url,
                                                                           const TranscribeOptions& opts) {
  std::string base = cloud_base_url_or_default(base_url);
  // The length is judged before the file is read into memory, so a refused song costs neither the
  // read nor an upload.
  double estimate = estimate_audio_duration(opts.tools, file);
  if (estimate > 0) {
    int limit = resolve_max_song_minutes(ctx, base, api_key);
    if (auto r = check_song_length(limit, estimate); !r) return fail(r.error());
  }
  auto bytes = read_file(file);
  if (!bytes) return fail(errorf("error reading file: %w. Check that the file exists and is readable.", {bytes.error()}));
  // Hashed from the very bytes that are uploaded, so digest, size and body agree even if the file
  // changes on disk meanwhile.
  std::string digest = hex_encode(sha256(*bytes));

  json request = {{"fileName", base_name(file.string())},
                  {"contentType", content_type_for_path(file.string())},
                  {"sizeBytes", bytes->size()},
                  {"file_hash", digest},
                  {"waitForCapacity", true}};
  if (estimate > 0) request["durationSeconds"] = estimate;

  Job job{ctx, base, api_key, opts};
  PrepareAnswer prepared;
  // Two rounds at most. Each one prepares again, so the second upload uses the URL of a new
  // answer; a failed prepare ends the call at once, and only a failed upload leads to another
  // round.
  for (int round = 1;; ++round) {
    bool queued = false;
    auto answer = job.prepare_queued(request, queued);
    if (!answer) return fail(answer.error());
    if (queued) job.report("transcribing");
    prepared = *answer;
    auto up = job.upload(prepared, *bytes);
    if (up) break;
    httpretry::log_line(format("[transcription] provider=tessaro upload attempt %d failed: %v", {round, up.error()}));
    if (round == 2) return fail(errorf("upload to Tessaro backend failed after 2 attempts: %w", {up.error()}));
    request.erase("resumeUploadId");
  }
  // prepared holds the answer of the round whose upload succeeded, so the job starts on audio that
  // has arrived.
  auto job_id = job.start(prepared.upload_id);
  if (!job_id) return fail(job_id.error());
  auto final_answer = job.poll(*job_id);
  if (!final_answer) return fail(final_answer.error());

  TranscriptionResult result;
  result.upload_id = prepared.upload_id;
  result.upload_hash = digest;
  result.text = std::move(final_answer->text);
  result.words = std::move(final_answer->words);
  result.raw = std::move(final_answer->raw);
  return result;
}

}  // namespace tessaro::cloud
