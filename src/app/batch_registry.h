#pragma once
// The batch registry: the one batch run of the process (pending, then running), the markers
// of a run aborted before it started, and the set of runs whose exit event was sent, all under
// the batch lock. The installer's final swap takes the batch lock too (after its own lock,
// never before) and refuses while a run is pending or running.
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "app/batch_job.h"
#include "base/context.h"
#include "base/json.h"
#include "platform/process.h"

namespace tessaro::app {

class BatchRegistry {
 public:
  // The running tool and what belongs to it; all empty when no run is registered.
  struct Running {
    std::shared_ptr<platform::Process> process;
    std::shared_ptr<CliBatchJob> job;
    Ctx ctx;  // cancelling it kills the process
    std::string run_id;
  };

  // The batch lock.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }

  // Under the batch lock ------------------------------------------------------------------
  bool pending_or_running(const std::unique_lock<std::mutex>& held) const;
  Running& running(const std::unique_lock<std::mutex>&) { return running_; }
  std::string& pending(const std::unique_lock<std::mutex>&) { return pending_; }
  std::string& aborted_pending(const std::unique_lock<std::mutex>&) { return aborted_pending_; }

  // Each takes the lock ------------------------------------------------------------------
  // "batch was aborted before it started" (once, clearing the marker) for the run aborted
  // while pending; "a batch is already running" while another run is pending or running.
  Result<> reserve(const std::string& run_id);
  void clear_pending(const std::string& run_id);
  // Clears the running run only when it is still this process's.
  void clear_registration(const platform::Process* process);
  bool pending_or_running();
  // Sends "cli:batch:exit" {"code", "runId"} through send unless this run's exit was sent
  // since its reservation (an empty run ID is never remembered).
  void emit_exit(const std::string& run_id, long long code,
                 const std::function<void(const std::string&, const json&)>& send);

 private:
  std::mutex mu_;
  Running running_;
  std::string pending_;
  std::string aborted_pending_;
  std::set<std::string> exited_;
};

// The registry of this process.
BatchRegistry& process_batch_registry();

}  // namespace tessaro::app
