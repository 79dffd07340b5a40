/*
 * Runs queued jobs on threads that are started on demand and end after an idle period. enqueue()
 * wakes an idle worker or starts a new one, and work() takes jobs in queue order until it times
 * out or the pool shuts down. A worker that ends only marks itself; a later enqueue() or
 * shutdown() joins it. One mutex guards the shared state and is released while a job runs.
 */
#include "shell/growing_pool.h"

#include <vector>

namespace tessaro::shell {

GrowingPool::GrowingPool(size_t max_workers, std::chrono::milliseconds idle_limit)
    : max_workers_(max_workers), idle_limit_(idle_limit) {}

GrowingPool::~GrowingPool() { shutdown(); }

void GrowingPool::enqueue(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  if (shut_) return;
  jobs_.push_back(std::move(fn));
  reap_locked(lock);
  // A notified worker counts as idle until it wakes, so the queue length matters: one idle worker
  // and two queued jobs start another thread.
  if (idle_ >= jobs_.size() || workers_.size() >= max_workers_) {
    cv_.notify_one();
    return;
  }
  auto it = workers_.emplace(workers_.end());
  it->thread = std::thread([this, it] { work(it); });
}

void GrowingPool::work(std::list<Worker>::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    bool woken = cv_.wait_for(lock, idle_limit_, [&] { return !jobs_.empty() || shut_; });
    --idle_;
    if (jobs_.empty()) {
      // Shut down, or idle for too long: a worker that ends marks itself for joining.
      if (shut_ || !woken) break;
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
  self->done = true;
}

// Joins workers that have ended; called with the lock held, which it drops while joining.
void GrowingPool::reap_locked(std::unique_lock<std::mutex>& lock) {
  std::vector<std::thread> ended;
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      ended.push_back(std::move(it->thread));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  if (ended.empty()) return;
  lock.unlock();
  for (auto& t : ended) t.join();
  lock.lock();
}

void GrowingPool::shutdown() {
  std::list<Worker> all;
  {
    std::lock_guard lock(mu_);
    if (shut_ && workers_.empty()) return;
    shut_ = true;
    cv_.notify_all();
    // Splicing keeps each worker's list iterator valid, so it can still set its done flag. The
    // joins come after the lock is released because workers need it to finish.
    all.splice(all.end(), workers_);
  }
  for (auto& w : all)
    if (w.thread.joinable()) w.thread.join();
}

size_t GrowingPool::workers() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

}  // namespace tessaro::shell
