/*
 * Transcribes stored uploads on a pool of worker threads. The queue carries job ids; a worker
 * loads the job from the store, and process() moves it through its states, saving each one, so the
 * store is what survives a restart. mu_ guards the queue, the held jobs and the stop flag, and is
 * not held during store calls or transcription. start() queues the backlog before it launches
 * threads, and stop() cancels the shared context before it joins them.
 */
#include "localcloud/engines/jobs.h"

#include <cmath>
#include <fstream>

#include "base/files.h"
#include "base/text.h"
#include "localcloud/engines/audio.h"
#include "localcloud/engines/id3_lyrics.h"

namespace tessaro::localcloud {

namespace {

// Still seconds, rounded to three decimals: 1.23456 becomes 1234.56, then 1235, then 1.235.
double ms(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

// The key is tested first because operator[] on a const json must not meet a missing key. A value
// of the wrong type counts as absent.
std::string param_text(const json& p, const char* key, const std::string& fallback) {
  if (p.contains(key) && p[key].is_string()) return p[key].get<std::string>();
  return fallback;
}

bool param_bool(const json& p, const char* key, bool fallback) {
  if (p.contains(key) && p[key].is_boolean()) return p[key].get<bool>();
  return fallback;
}

double param_seconds(const json& p, const char* key, double fallback) {
  if (p.contains(key) && p[key].is_number()) return p[key].get<double>();
  return fallback;
}

}  // namespace

json transcript_json(const Transcript& t) {
  json words = json::array();
  for (const auto& w : t.words) {
    json o = {{"word", w.word}, {"start", ms(w.start)}, {"end", ms(w.end)},
              {"confidence", std::round(w.confidence * 1000.0) / 1000.0}};
    if (w.needs_review) {
      o["needsReview"] = true;
      o["reviewReason"] = w.review_reason;
    }
    words.push_back(std::move(o));
  }
  return json{{"resultText", t.text}, {"words", std::move(words)}};
}

Result<Transcript> transcribe_file(const Ctx& ctx, SpeechEngine& engine, Store& store,
                                   const std::filesystem::path& file, const std::string& file_hash) {
  // Stored lyrics win over those in the file itself. A failed lookup ends the transcription
  // instead of passing for "no lyrics".
  auto known = store.lyrics_for(file_hash);
  if (!known) return std::unexpected(known.error());
  std::optional<std::string> lyrics = *known;
  if (!lyrics) lyrics = upload_lyrics(file);
  auto pcm = decode_for_speech(ctx, file);
  if (!pcm) return std::unexpected(pcm.error());
  if (pcm->empty()) return fail("the audio holds no samples");
  if (lyrics) {
    auto words = lyric_words(*lyrics);
    // Lyrics that yield no words fall through to open decoding.
    if (!words.empty()) {
      // The words' onsets are sought in the audio as it came, without the masking noise.
      std::vector<int16_t> noisy = *pcm;
      add_masking_noise(noisy);
      return engine.align(noisy, words, *pcm);
    }
  }
  // Nothing needs the untouched samples on this path, so the noise goes in without a copy.
  add_masking_noise(*pcm);
  return engine.decode_open(*pcm);
}

JobRunner::JobRunner(Store& store, JobRunnerOptions opts)
    : store_(store), opts_(std::move(opts)), ctx_(Context::with_cancel(Context::background())) {}

JobRunner::~JobRunner() { stop(); }

void JobRunner::start() {
  if (auto ids = store_.unfinished_jobs()) {
    for (const auto& id : *ids) {
      // An id whose job cannot be read here is still queued; the worker looks it up again.
      if (auto j = store_.find_job(id); j && *j) {
        Job job = **j;
        job.status = "queued";
        save(job);
      }
      enqueue(id);
    }
  } else if (opts_.log) {
    opts_.log("unfinished jobs not picked up: " + ids.error().text());
  }
  // At least one worker runs, even when the option is zero or negative.
  for (int i = 0; i < std::max(1, opts_.workers); ++i) threads_.emplace_back([this] { worker_loop(); });
}

void JobRunner::stop() {
  {
    // The flag is set under the lock so that a worker between its check and its wait cannot miss
    // the wake-up. It is not reset, so workers started after a stop would return at once.
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  // Cancelling comes before the joins, which would otherwise wait for running jobs to play out.
  ctx_->cancel();
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void JobRunner::enqueue(const std::string& job_id) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(job_id);
  }
  cv_.notify_one();
}

void JobRunner::save(Job& job) {
  job.updated_at = opts_.now();
  if (auto r = store_.update_job(job); !r && opts_.log) opts_.log("job " + job.id + " not saved: " + r.error().text());
}

void JobRunner::worker_loop() {
  // Each worker has its own engine, created at its first job and reused. After a failed creation
  // the next job tries again.
  std::unique_ptr<SpeechEngine> engine;
  for (;;) {
    std::string id;
    {
      std::unique_lock lock(mu_);
      for (;;) {
        if (stopping_) return;
        auto now = std::chrono::steady_clock::now();
        // Held jobs that are due join the back of the queue, earliest moment first, behind those
        // already waiting.
        while (!held_.empty() && held_.begin()->first <= now) {
          queue_.push_back(held_.begin()->second);
          held_.erase(held_.begin());
        }
        if (!queue_.empty()) break;
        if (held_.empty()) {
          cv_.wait(lock);
        } else {
          const auto next = held_.begin()->first;  // the entry may go while we wait
          cv_.wait_until(lock, next);
        }
      }
      id = std::move(queue_.front());
      queue_.pop_front();
    }
    auto found = store_.find_job(id);
    if (!found || !*found) continue;
    Job job = **found;
    // An id can outlive its job's work, for instance when queued twice; a finished job is not run
    // again.
    if (job.status != "queued" && job.status != "processing") continue;
    if (!engine) {
      auto e = SpeechEngine::create(opts_.model_dir, true);
      if (!e) {
        job.status = "failed";
        job.error_code = "TRANSCRIPTION_UNAVAILABLE";
        job.error_message = e.error().text();
        job.retry_allowed = true;
        save(job);
        continue;
      }
      engine = std::move(*e);
    }
    process(engine.get(), std::move(job));
  }
}

void JobRunner::process(SpeechEngine* engine, Job job) {
  // An empty or unparsable fault leaves kind empty, and the job takes the normal route to
  // transcription.
  json fault = job.fault_json.empty() ? json() : parse_json(job.fault_json).value_or(json());
  const std::string kind = fault.is_object() ? param_text(fault, "kind", "") : "";

  // The "released" mark is saved before the job is held, so its second pass goes on to
  // transcription, and a restart during the hold does not hold it again. A "seconds" of 2.5 holds
  // it for 2500 ms.
  if (kind == "queued" && !param_bool(fault, "released", false)) {
    fault["released"] = true;
    job.fault_json = fault.dump();
    save(job);
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::milliseconds(static_cast<int64_t>(param_seconds(fault, "seconds", 5) * 1000));
    {
      std::lock_guard lock(mu_);
      held_.emplace(until, job.id);
    }
    // Wakes an idle worker to work out its deadline again, as this job may be due before the one
    // it waits for.
    cv_.notify_one();
    return;
  }
  if (kind == "fail" || kind == "review") {
    const bool review = kind == "review" || param_bool(fault, "requiresReview", false);
    job.status = "failed";
    job.requires_review = review;
    job.error_code = param_text(fault, "errorCode", review ? "TRANSCRIPTION_REVIEW_REQUIRED" : "TRANSCRIPTION_FAILED");
    job.error_message = param_text(fault, "errorMessage",
                                   review ? "This transcription needs manual review." : "The transcription failed.");
    job.retry_allowed = param_bool(fault, "retryAllowed", false);
    save(job);
    return;
  }

  job.status = "processing";
  save(job);
  if (kind == "stall") return;  // stays "processing" for good
  if (kind == "slow") {
    auto wait = std::chrono::milliseconds(static_cast<int64_t>(param_seconds(fault, "seconds", 5) * 1000));
    // An interrupted wait leaves the job saved as "processing", which the next start picks up.
    if (!sleep_for(ctx_, wait)) return;
  }
  if (kind == "result") {
    json result = {{"resultText", param_text(fault, "resultText", "")},
                   {"words", fault.contains("words") ? fault["words"] : json::array()}};
    job.result_json = result.dump();
    job.status = "completed";
    save(job);
    return;
  }

  auto t = transcribe_file(ctx_, *engine, store_, opts_.upload_path(job.upload_id), job.file_hash);
  // Tested before the result, since an error caused by the cancellation would otherwise be saved
  // as a lasting failure.
  if (ctx_->done()) return;  // shutting down: the next start runs it again
  if (!t) {
    job.status = "failed";
    job.error_code = "TRANSCRIPTION_FAILED";
    job.error_message = "The audio could not be transcribed: " + t.error().text();
    job.retry_allowed = true;
  } else {
    job.status = "completed";
    job.result_json = transcript_json(*t).dump();
  }
  save(job);
}

}  // namespace tessaro::localcloud
