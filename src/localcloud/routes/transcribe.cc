// The transcription job API: prepare (reserve an upload, queueing when the service is busy),
// start (checks the plan, charges it, queues the job) and status (polled by the client).
#include <chrono>
#include <cmath>

#include "base/crypto.h"
#include "base/text.h"
#include "base/utc_time.h"
#include "localcloud/engines/audio.h"
#include "localcloud/server/http_util.h"
#include "localcloud/server/requests.h"
#include "localcloud/engines/jobs.h"
#include "localcloud/server/service.h"
#include "localcloud/store/transaction.h"

namespace tessaro::localcloud {

namespace {

// A waiting upload that has not asked again for this long has given up its place.
constexpr int64_t kWaitingStaleSeconds = 120;
// Slack for files that run slightly over: a 10-minute plan takes songs up to and including 605
// seconds.
constexpr int kGraceSeconds = 5;

// An exact comparison, so "Audio/MPEG" or a type with parameters after it is not accepted.
bool accepted_content_type(const std::string& t) {
  static const char* kTypes[] = {"audio/mpeg", "audio/wav", "audio/flac", "audio/mp4", "audio/aac",
                                 "audio/ogg",  "application/octet-stream"};
  for (const char* k : kTypes) {
    if (t == k) return true;
  }
  return false;
}

// Rounds to whole seconds before splitting, so 59.6 gives "1:00" and not "0:60". 3725 gives
// "1:02:05".
std::string song_duration_text(double seconds) {
  auto total = static_cast<long long>(seconds + 0.5);
  if (total < 3600) return format("%d:%02d", {total / 60, total % 60});
  return format("%d:%02d:%02d", {total / 3600, (total % 3600) / 60, total % 60});
}

void refuse_too_long(httplib::Response& res, int limit, double seconds) {
  refuse(res, 422, "SONG_TOO_LONG", "SONG_TOO_LONG",
         format("Too long: %s is over your plan's %d-minute song limit. DJ mixes and podcasts are a planned "
                "feature.",
                {song_duration_text(seconds), limit}));
}

// Used twice: on the client's hint in prepare, and on the measured length in start.
bool too_long(const Plan& p, double seconds) {
  return seconds > static_cast<double>(p.max_song_minutes) * 60 + kGraceSeconds;
}

// Begun minutes count in full: 60 seconds cost 1 credit and 61 cost 2. A length of 0 still costs
// 1.
int64_t credits_for(double seconds) { return std::max<int64_t>(1, static_cast<int64_t>(std::ceil(seconds / 60.0))); }

// Refuses (and answers true) when the plan cannot take one more song today or its length.
bool refuse_by_plan(Service& s, const User& user, const Plan& plan, double seconds, httplib::Response& res) {
  auto today = s.store().songs_on_day(user.id, utc_text(s.now(), UtcForm::Day));
  if (!today) {
    refuse(res, 500, "internal", "STORE_ERROR", today.error().text());
    return true;
  }
  // The question is whether one more song fits: with a limit of 100, a count of 99 passes and 100
  // is refused.
  if (*today >= plan.daily_song_limit) {
    refuse(res, 402, "DAILY_SONG_LIMIT", "DAILY_SONG_LIMIT",
           format("You have reached your plan's limit of %d songs per day.", {plan.daily_song_limit}));
    return true;
  }
  // A length of 0 means it is not known yet, and then one credit is enough to go on. Otherwise 3
  // credits do not cover 200 seconds, which cost 4.
  if (user.credits <= 0 || (seconds > 0 && user.credits < credits_for(seconds))) {
    refuse(res, 402, "INSUFFICIENT_CREDITS", "INSUFFICIENT_CREDITS",
           "Your account does not have enough credits for this song.");
    return true;
  }
  return false;
}

// Being queued is a 200 without an uploadUrl, and the client asks again with this uploadId. The
// five-second wait is well inside kWaitingStaleSeconds, so a client that follows it keeps its
// place.
void answer_queued(httplib::Response& res, const Upload& u) {
  res.set_header("Retry-After", "5");
  send_json(res, 200,
            {{"uploadId", u.id}, {"objectKey", "uploads/" + u.id}, {"contentType", u.content_type},
             {"status", "queued"}});
}

// Grants the upload a slot when capacity allows, else answers "queued". Runs in one store
// transaction so two prepares never take the same last slot; `insert` makes the upload's
// record in it too, so a prepare leaves either a complete record or none.
void grant_or_queue(Service& s, Upload u, bool insert, httplib::Response& res) {
  Transaction tx(s.store(), "prepare");
  if (!tx.begun()) return refuse(res, 500, "internal", "STORE_ERROR", tx.begun().error().text());
  // Inserted before the waiting list is read, so that a new upload is seen in the queue along with
  // the others.
  if (insert) {
    if (auto r = s.store().insert_upload(u); !r) return refuse(res, 500, "internal", "STORE_ERROR", r.error().text());
  }
  const int64_t now = s.now();
  // Asking again is what keeps a waiting upload from going stale.
  u.last_seen = now;
  bool queued = false;
  // A grant that still runs is answered again with its old expiry and takes no further capacity,
  // so a client that lost the URL can repeat the request.
  if (!(u.state == "granted" && u.expires_at > now)) {
    if (s.faults().take("prepare", [](const std::string& k) { return k == "queue"; })) {
      queued = true;
    } else {
      auto active = s.store().count_active_uploads(now, s.options().slot_timeout_seconds);
      auto running = s.store().count_jobs_in({"queued", "processing"});
      auto waiting = s.store().waiting_uploads(now - kWaitingStaleSeconds);
      if (!active || !running || !waiting) return refuse(res, 500, "internal", "STORE_ERROR", "store failure");
      // Unfinished uploads and unfinished jobs share one capacity. With a capacity of 4, 2 active
      // uploads and 1 running job, 1 slot is free: place 0 gets it and place 1 waits. At zero or
      // below, everyone waiting stays queued.
      int64_t free = s.capacity() - *active - *running;
      int64_t place = 0;
      // Counts the uploads ahead of this one in the store's order. An upload that is not in the
      // list, such as one that went stale, ends up behind all that are.
      for (const auto& id : *waiting) {
        if (id == u.id) break;
        ++place;
      }
      if (u.state == "waiting" && place >= free) {
        queued = true;
      } else {
        u.state = "granted";
        u.expires_at = now + s.options().upload_ttl_seconds;
      }
    }
  }
  // Written for the queued outcome too, since that is how the new last_seen is kept.
  auto r = s.store().update_upload(u);
  if (r) r = tx.commit();
  if (!r) return refuse(res, 500, "internal", "STORE_ERROR", r.error().text());
  if (queued) return answer_queued(res, u);
  // Signed over the id, the expiry and the content type. The URL is made after the commit, so a
  // client does not get one for a grant that was not stored.
  std::string url = format("%s/upload/%s?expires=%d&signature=%s",
                           {s.base_url(), u.id, u.expires_at, s.upload_signature(u.id, u.expires_at, u.content_type)});
  send_json(res, 200,
            {{"uploadId", u.id}, {"objectKey", "uploads/" + u.id}, {"uploadUrl", url},
             {"expiresAt", utc_text(u.expires_at, UtcForm::Iso)}, {"contentType", u.content_type}, {"status", "ready"}});
}

void prepare(Service& s, const httplib::Request& req, httplib::Response& res) {
  auto user = authenticate(s, req, res);
  if (!user) return;
  auto request = decode_prepare_request(req.body);
  if (!request) {
    const BadRequest& e = request.error();
    return refuse(res, e.status, e.error, e.code, e.message);
  }
  // Resuming skips the size and plan checks, which the upload passed when it was first prepared.
  // The plan is checked again in start.
  if (request->resume_upload_id) {
    auto u = s.store().find_upload(*request->resume_upload_id);
    if (!u) return refuse(res, 500, "internal", "STORE_ERROR", u.error().text());
    // Another user's upload gets the same answer as one that does not exist, so an id cannot be
    // tested for use.
    if (!*u || (*u)->user_id != user->id) {
      return refuse(res, 404, "not_found", "UPLOAD_NOT_FOUND", "No queued upload has that id.");
    }
    if ((*u)->state != "waiting" && (*u)->state != "granted") {
      return refuse(res, 409, "conflict", "UPLOAD_NOT_QUEUED", "That upload is no longer waiting for a slot.");
    }
    return grant_or_queue(s, **u, false, res);
  }

  auto bad = [&](const char* what) { refuse(res, 400, "bad_request", "INVALID_REQUEST", what); };
  Upload u;
  u.user_id = user->id;
  u.file_name = request->file_name;
  u.content_type = request->content_type;
  u.size_bytes = request->size_bytes;
  u.file_hash = request->file_hash;
  u.duration_hint = request->duration_hint;
  if (!accepted_content_type(u.content_type)) {
    return refuse(res, 415, "unsupported_media_type", "UNSUPPORTED_CONTENT_TYPE",
                  format("Content type %q is not an accepted audio type.", {u.content_type}));
  }
  // Tested before the cast below: a negative size would turn into a huge unsigned number and be
  // reported as too large.
  if (u.size_bytes <= 0) return bad("\"sizeBytes\" must be above 0.");
  if (static_cast<uint64_t>(u.size_bytes) > s.options().max_upload_bytes) {
    return refuse(res, 413, "payload_too_large", "FILE_TOO_LARGE",
                  format("Files up to %d bytes are accepted.", {static_cast<unsigned long long>(s.options().max_upload_bytes)}));
  }

  auto plan = s.store().plan_of(*user);
  if (!plan) return refuse(res, 500, "internal", "STORE_ERROR", plan.error().text());
  // The hint is the client's own figure and is skipped when 0. Checking it here spares the user an
  // upload that start would refuse.
  if (u.duration_hint > 0 && too_long(*plan, u.duration_hint)) {
    return refuse_too_long(res, plan->max_song_minutes, u.duration_hint);
  }
  if (refuse_by_plan(s, *user, *plan, u.duration_hint, res)) return;

  auto id = random_id("up_");
  if (!id) return refuse(res, 500, "internal", "INTERNAL_ERROR", id.error().text());
  u.id = *id;
  // A new upload enters as waiting, so it takes its turn behind those already queued even when a
  // slot is free.
  u.state = "waiting";
  u.created_at = u.last_seen = s.now();
  grant_or_queue(s, u, true, res);
}

// Frees an upload's slot when it goes out of scope, unless kept.
class SlotRelease {
 public:
  SlotRelease(Service& s, std::string upload_id) : s_(s), upload_id_(std::move(upload_id)) {}
  // A destructor has no way to report failure, so it is logged, and the slot comes free through
  // its timeout.
  ~SlotRelease() {
    if (kept_) return;
    if (auto r = s_.store().release_slot(upload_id_); !r) {
      s_.log(format("upload %s keeps its slot until it times out: %s", {upload_id_, r.error().text()}));
    }
  }
  // Not copyable, because a copy would release the slot at its own end, even after the original
  // was kept.
  SlotRelease(const SlotRelease&) = delete;
  SlotRelease& operator=(const SlotRelease&) = delete;
  void keep() { kept_ = true; }

 private:
  Service& s_;
  std::string upload_id_;
  bool kept_ = false;
};

// Used for a new job and for one found by a repeated start, so the client can read both alike.
// requiresReview appears only when true.
json start_answer(const Job& j) {
  json out = {{"jobId", j.id}, {"status", j.status}, {"cached", j.cached}};
  if (j.requires_review) out["requiresReview"] = true;
  return out;
}

// A way out before the commit leaves no new job and no charge. The order is to find the upload,
// measure the song, then decide and store under one transaction, and queue the job last.
void start(Service& s, const httplib::Request& req, httplib::Response& res) {
  auto user = authenticate(s, req, res);
  if (!user) return;
  auto body = json_body(req, res);
  if (!body) return;
  const json& b = *body;
  if (!b.contains("uploadId") || !b["uploadId"].is_string()) {
    return refuse(res, 400, "bad_request", "INVALID_REQUEST", "\"uploadId\" is required.");
  }
  std::string source = b.contains("clientSource") && b["clientSource"].is_string() ? b["clientSource"].get<std::string>() : "";
  if (source != "desktop" && source != "cli") {
    return refuse(res, 400, "bad_request", "INVALID_REQUEST", "\"clientSource\" must be \"desktop\" or \"cli\".");
  }
  auto u = s.store().find_upload(b["uploadId"].get<std::string>());
  if (!u) return refuse(res, 500, "internal", "STORE_ERROR", u.error().text());
  if (!*u || (*u)->user_id != user->id) return refuse(res, 404, "not_found", "UPLOAD_NOT_FOUND", "No upload has that id.");
  Upload up = **u;

  // Must come before the state check: a start repeated after a lost reply finds the upload already
  // "started", which would otherwise be answered with 409.
  auto existing = s.store().find_job_by_upload(up.id);
  if (!existing) return refuse(res, 500, "internal", "STORE_ERROR", existing.error().text());
  if (*existing) return send_json(res, 200, start_answer(**existing));
  if (up.state != "uploaded") {
    return refuse(res, 409, "conflict", "UPLOAD_INCOMPLETE", "The file has not been uploaded yet.");
  }
  // Every refusal from here on gives the upload's slot back: a client told no does not start
  // this upload as it is, and one that tries again later needs no slot (its job counts then).
  // Declared before the transaction below, so it runs after that has rolled back.
  SlotRelease release(s, up.id);

  // The length is measured from the uploaded file, not taken from the hint. This is done before
  // the transaction opens, so up to 60 seconds of probing do not hold it open.
  auto ctx = Context::with_timeout(Context::background(), std::chrono::seconds(60));
  auto duration = probe_duration(ctx, s.upload_path(up.id));
  if (!duration) {
    return refuse(res, 422, "SONG_DURATION_UNAVAILABLE", "SONG_DURATION_UNAVAILABLE",
                  "Tessaro could not read this song's length. Re-export the file and try again.");
  }
  auto plan = s.store().plan_of(*user);
  if (!plan) return refuse(res, 500, "internal", "STORE_ERROR", plan.error().text());
  if (too_long(*plan, *duration)) return refuse_too_long(res, plan->max_song_minutes, *duration);

  Job job;
  auto id = random_id("job_");
  if (!id) return refuse(res, 500, "internal", "INTERNAL_ERROR", id.error().text());
  job.id = *id;
  job.user_id = user->id;
  job.upload_id = up.id;
  job.file_hash = up.file_hash;
  job.client_source = source;
  // Optional fields: a missing value or one of the wrong type falls back to an empty model id, and
  // to "en" for the language below.
  job.model_id = b.contains("modelId") && b["modelId"].is_string() ? b["modelId"].get<std::string>() : "";
  job.language_code = b.contains("languageCode") && b["languageCode"].is_string() ? b["languageCode"].get<std::string>() : "en";
  job.duration_seconds = *duration;
  job.created_at = job.updated_at = s.now();

  // The charge, the job and the upload's new state land together: a crash between them
  // must not leave a user charged for a job that does not exist.
  Transaction tx(s.store(), "start");
  if (!tx.begun()) return refuse(res, 500, "internal", "STORE_ERROR", tx.begun().error().text());
  // A start sent again while this song's job still runs (two starts at once, or a client that
  // restarted and uploaded the song anew) is answered with that job: the song is transcribed,
  // and charged, once. Checked under the transaction, so two starts cannot both miss it.
  auto running = s.store().unfinished_job_for(user->id, up.id, up.file_hash);
  if (!running) return refuse(res, 500, "internal", "STORE_ERROR", running.error().text());
  // The job found belongs to another upload, so this one is not needed: the transaction ends
  // uncommitted and its slot is released.
  if (*running) return send_json(res, 200, start_answer(**running));
  auto fault = s.faults().take("job", [](const std::string&) { return true; });
  if (fault) job.fault_json = fault->params.dump();
  // A song already transcribed answers from the cache, free of charge.
  std::optional<Job> cached;
  // A job with a fault skips the cache, since a cached answer would finish it without running and
  // the fault would not show.
  if (!fault) {
    auto c = s.store().completed_job_for_hash(up.file_hash);
    if (!c) return refuse(res, 500, "internal", "STORE_ERROR", c.error().text());
    cached = *c;
  }
  if (cached) {
    // The result is copied into a new job with its own id, complete from the start. No usage is
    // recorded on this branch.
    job.status = "completed";
    job.cached = true;
    job.result_json = cached->result_json;
  } else {
    // The user is read again inside the transaction, because another start may have spent credits
    // since authentication. With 5 credits and two 4-minute songs, the second start sees 1 credit
    // left and is refused.
    auto fresh = s.store().find_key(req.get_header_value("X-API-Key"));
    if (!fresh) return refuse(res, 500, "internal", "STORE_ERROR", fresh.error().text());
    if (refuse_by_plan(s, fresh->user, *plan, *duration, res)) return;
    if (auto r = s.store().record_usage(user->id, job.id, "transcription", source, *duration, credits_for(*duration),
                                        utc_text(s.now(), UtcForm::Day), s.now());
        !r) {
      return refuse(res, 500, "internal", "STORE_ERROR", r.error().text());
    }
    job.status = "queued";
  }
  if (auto r = s.store().insert_job(job); !r) return refuse(res, 500, "internal", "STORE_ERROR", r.error().text());
  up.state = "started";
  auto r = s.store().update_upload(up);
  if (r) r = tx.commit();
  if (!r) return refuse(res, 500, "internal", "STORE_ERROR", r.error().text());
  // Comes after the commit, so a failed update or commit still gives the slot back.
  release.keep();
  // Queued after the commit, or a worker could look for a job that is not stored yet. A cached job
  // is already complete and needs no worker.
  if (job.status == "queued") s.jobs().enqueue(job.id);
  send_json(res, 200, start_answer(job));
}

void status(Service& s, const httplib::Request& req, httplib::Response& res) {
  auto user = authenticate(s, req, res);
  if (!user) return;
  std::string id = req.get_param_value("jobId");
  if (id.empty()) return refuse(res, 400, "bad_request", "INVALID_REQUEST", "\"jobId\" is required.");
  auto j = s.store().find_job(id);
  if (!j) return refuse(res, 500, "internal", "STORE_ERROR", j.error().text());
  // Someone else's job looks like a missing one, as with uploads.
  if (!*j || (*j)->user_id != user->id) return refuse(res, 404, "not_found", "JOB_NOT_FOUND", "No job has that id.");
  const Job& job = **j;
  json out = {{"status", job.status}, {"providerState", job.status}};
  // Rounded to milliseconds: 187.43751 becomes 187.438. The field is left out when the length is
  // 0.
  if (job.duration_seconds > 0) out["durationSeconds"] = std::round(job.duration_seconds * 1000.0) / 1000.0;
  if (job.status == "completed") {
    auto result = parse_json(job.result_json);
    // If the stored result is not a JSON object, the status is still "completed" but the text and
    // words are left out. An object without "words" gives an empty array.
    if (result && result->is_object()) {
      out["resultText"] = result->value("resultText", "");
      out["words"] = result->contains("words") ? (*result)["words"] : json::array();
    }
  } else if (job.status == "failed") {
    out["errorCode"] = job.error_code;
    out["errorMessage"] = job.error_message;
    out["requiresReview"] = job.requires_review;
    out["retryAllowed"] = job.retry_allowed;
  }
  send_json(res, 200, out);
}

}  // namespace

// A client calls prepare, repeating it while queued, sends the file to the URL it got, calls start
// and then polls status until the job is completed or failed. The handlers hold the service by
// reference, so it must outlive them.
void add_transcribe_routes(Service& s) {
  s.route(Method::Post, "/api/protected/transcribe/prepare", "prepare",
          [&s](const httplib::Request& req, httplib::Response& res) { prepare(s, req, res); });
  s.route(Method::Post, "/api/protected/transcribe/start", "start",
          [&s](const httplib::Request& req, httplib::Response& res) { start(s, req, res); });
  s.route(Method::Get, "/api/protected/transcribe/status", "status",
          [&s](const httplib::Request& req, httplib::Response& res) { status(s, req, res); });
}

}  // namespace tessaro::localcloud
