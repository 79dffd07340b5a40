#pragma once
// The batch registry: the one batch run of the process (pending, then running) and the marker
// of a run aborted before it started, under the batch lock. The installer's final swap takes
// the batch lock too (after its own lock, never before) and refuses while a run is pending or
// running.
#include <mutex>
#include <string>

#include "base/error.h"

namespace tessaro::app {

class BatchRegistry {
 public:
  // The batch lock.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }

  // Under the batch lock.
  bool pending_or_running(const std::unique_lock<std::mutex>& held) const;

  // Each takes the lock.
  // "batch was aborted before it started" (once, clearing the marker) for the run aborted
  // while pending; "a batch is already running" while another run is pending or running.
  Result<> reserve(const std::string& run_id);
  void clear_pending(const std::string& run_id);
  bool pending_or_running();

 private:
  std::mutex mu_;
  std::string pending_;
  std::string aborted_pending_;
};

// The registry of this process.
BatchRegistry& process_batch_registry();

}  // namespace tessaro::app
