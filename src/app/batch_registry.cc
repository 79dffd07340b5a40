#include "app/batch_registry.h"

namespace tessaro::app {

bool BatchRegistry::pending_or_running(const std::unique_lock<std::mutex>&) const {
  return !pending_.empty();  // the running process joins here once the controller registers one
}

bool BatchRegistry::pending_or_running() {
  auto held = lock();
  return pending_or_running(held);
}

Result<> BatchRegistry::reserve(const std::string& run_id) {
  auto held = lock();
  if (!aborted_pending_.empty() && aborted_pending_ == run_id) {
    aborted_pending_.clear();
    return fail("batch was aborted before it started");
  }
  if (pending_or_running(held)) return fail("a batch is already running");
  pending_ = run_id;
  return {};
}

void BatchRegistry::clear_pending(const std::string& run_id) {
  auto held = lock();
  if (pending_ == run_id) pending_.clear();
}

BatchRegistry& process_batch_registry() {
  static BatchRegistry registry;
  return registry;
}

}  // namespace tessaro::app
