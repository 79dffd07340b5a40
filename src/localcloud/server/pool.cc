/*
 * Runs queued jobs on threads that are started on demand and end after idling. Jobs, threads and
 * counters share one mutex, which is released while a job runs. A worker cannot join itself, so it
 * leaves its id in a list, and a later enqueue or the shutdown joins it.
 */
#include "localcloud/server/pool.h"

namespace tessaro::localcloud {

// At least one worker is allowed, since with a bound of 0 no job would ever run.
GrowingPool::GrowingPool(size_t ready, size_t most) : ready_(ready), most_(std::max<size_t>(1, most)) {}

GrowingPool::~GrowingPool() { shutdown(); }

size_t GrowingPool::workers() const {
  std::lock_guard lock(mu_);
  return threads_.size() - finished_.size();
}

void GrowingPool::enqueue(std::function<void()> fn) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(fn));
    done = take_finished();
    // A woken worker counts as idle until it takes its job, so idle workers are compared with the
    // queue's length. With one idle and two jobs waiting, another thread starts.
    if (idle_ < jobs_.size() && threads_.size() - finished_.size() < most_) {
      // The new thread blocks on the mutex until its entry is in the map, so it cannot report
      // itself finished before it is listed.
      std::thread t([this] { work(); });
      const auto id = t.get_id();
      threads_.emplace(id, std::move(t));
    }
  }
  cv_.notify_one();
  // Joined without the mutex, so ending threads do not hold up the others.
  for (auto& t : done) t.join();
}

std::vector<std::thread> GrowingPool::take_finished() {
  std::vector<std::thread> out;
  for (const auto& id : finished_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    out.push_back(std::move(it->second));
    threads_.erase(it);
  }
  finished_.clear();
  return out;
}

void GrowingPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait_for(lock, kLinger, [this] { return shutdown_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) {
      // Quiet for a while, or stopping: the pool keeps `ready` idle workers and no more.
      if (shutdown_ || threads_.size() - finished_.size() > ready_) {
        finished_.push_back(std::this_thread::get_id());
        return;
      }
      continue;
    }
    auto fn = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    fn();
    lock.lock();
  }
}

void GrowingPool::shutdown() {
  std::map<std::thread::id, std::thread> all;
  {
    std::lock_guard lock(mu_);
    // Makes a second call harmless, such as the destructor's after an explicit shutdown.
    if (shutdown_ && threads_.empty()) return;
    shutdown_ = true;
  }
  cv_.notify_all();
  // Workers finish the queue and end; a worker never starts another, so once they are all
  // joined nothing is left.
  for (;;) {
    {
      std::lock_guard lock(mu_);
      // The threads are moved out under the mutex but joined without it, because workers need it
      // to drain the queue and end.
      all.swap(threads_);
      finished_.clear();
    }
    if (all.empty()) return;
    for (auto& [id, t] : all) t.join();
    all.clear();
  }
}

}  // namespace tessaro::localcloud
