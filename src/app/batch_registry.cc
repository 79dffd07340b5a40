/*
 * Tracks the single batch slot of the process and which runs have already reported their exit. A
 * run moves from reserve to a registration written by the lock's holder, and clear_registration
 * frees the slot again.
 */
#include "app/batch_registry.h"

namespace tessaro::app {

bool BatchRegistry::pending_or_running(const std::unique_lock<std::mutex>&) const {
  return !pending_.empty() || running_.process != nullptr;
}

Result<> BatchRegistry::reserve(const std::string& run_id) {
  std::lock_guard l(mu_);
  if (run_id == aborted_pending_) {
    aborted_pending_.clear();
    return fail("batch was aborted before it started");
  }
  if (!pending_.empty() || running_.process) return fail("a batch is already running");
  pending_ = run_id;
  // Forgets earlier exits, so a run ID used again can report its exit again.
  exited_.clear();
  return {};
}

void BatchRegistry::clear_pending(const std::string& run_id) {
  std::lock_guard l(mu_);
  if (pending_ == run_id) pending_.clear();
}

void BatchRegistry::clear_registration(const platform::Process* process) {
  std::lock_guard l(mu_);
  // Compares the process, so a late call for an old run cannot erase a newer one.
  if (process == nullptr || running_.process.get() != process) return;
  running_ = Running{};
}

bool BatchRegistry::pending_or_running() {
  std::unique_lock l(mu_);
  return pending_or_running(l);
}

void BatchRegistry::emit_exit(const std::string& run_id, long long code,
                              const std::function<void(const std::string&, const json&)>& send) {
  {
    std::lock_guard l(mu_);
    // insert reports false for an ID already present, so the first exit code sent for a run
    // stands.
    if (!run_id.empty() && !exited_.insert(run_id).second) return;
  }
  send("cli:batch:exit", json{{"code", code}, {"runId", run_id}});
}

BatchRegistry& process_batch_registry() {
  static BatchRegistry registry;
  return registry;
}

}  // namespace tessaro::app
