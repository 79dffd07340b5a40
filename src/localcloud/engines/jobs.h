#pragma once
// Transcription workers: jobs wait in a queue ("queued"), a fixed number run at once
// ("processing"), and each ends "completed" with timed words or "failed" with a code.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log_fn.h"
#include "localcloud/engines/speech.h"
#include "localcloud/store/store.h"

namespace tessaro::localcloud {

struct JobRunnerOptions {
  int workers = 2;
  std::filesystem::path model_dir;
  std::function<std::filesystem::path(const std::string& upload_id)> upload_path;
  std::function<int64_t()> now;
  LogFn log;  // a job state that could not be saved
};

// The words and text of a finished job, as the status answer carries them.
json transcript_json(const Transcript& t);

// Recognises one stored upload: aligns known lyrics (from the lyrics store, else the file's
// own ID3 lyrics), else decodes openly.
Result<Transcript> transcribe_file(const Ctx& ctx, SpeechEngine& engine, Store& store,
                                   const std::filesystem::path& file, const std::string& file_hash);

class JobRunner {
 public:
  JobRunner(Store& store, JobRunnerOptions opts);
  ~JobRunner();
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  void start();  // also picks up the jobs a previous run left unfinished
  void stop();   // running jobs are cancelled and stay unfinished for the next start
  void enqueue(const std::string& job_id);

 private:
  void worker_loop();
  void process(SpeechEngine* engine, Job job);
  // Saves the job's new state; a failure is logged, and the job keeps its last saved state
  // (a start picks up "queued" and "processing" jobs again).
  void save(Job& job);

  Store& store_;
  JobRunnerOptions opts_;
  Ctx ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  // Jobs told by a fault to stay queued until a moment.
  std::multimap<std::chrono::steady_clock::time_point, std::string> held_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tessaro::localcloud
