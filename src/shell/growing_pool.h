#pragma once
// The browser server's workers. cpp-httplib gives each connection one worker for its whole
// life, and an open event stream lives as long as the page: a fixed pool is used up by a few
// dozen streams or idle sockets, and then every further request waits. This pool starts a
// worker whenever none is free (up to a cap that only a runaway client reaches) and lets a
// worker that has had nothing to do for a while end.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace tessaro::shell {

class GrowingPool : public httplib::TaskQueue {
 public:
  explicit GrowingPool(size_t max_workers, std::chrono::milliseconds idle_limit = std::chrono::seconds(30));
  ~GrowingPool() override;

  void enqueue(std::function<void()> fn) override;
  // Runs what is queued, then ends every worker.
  void shutdown() override;

  size_t workers() const;

 private:
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  void work(std::list<Worker>::iterator self);
  void reap_locked(std::unique_lock<std::mutex>& lock);

  const size_t max_workers_;
  const std::chrono::milliseconds idle_limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::list<Worker> workers_;
  size_t idle_ = 0;
  bool shut_ = false;
};

}  // namespace tessaro::shell
