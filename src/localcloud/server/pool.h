#pragma once
// The server's connection workers: a pool that starts threads as connections need them, up
// to a bound, and lets the extra ones go after a quiet spell. Every connection holds a
// worker for as long as it is open (an event stream for minutes, a silent socket until its
// read timeout), so a fixed pool is used up by open streams and the next request waits.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tessaro::localcloud {

class GrowingPool : public httplib::TaskQueue {
 public:
  // Keeps up to `ready` idle workers; runs at most `most` connections at once, and queues
  // the rest until a worker is free.
  GrowingPool(size_t ready, size_t most);
  ~GrowingPool() override;
  GrowingPool(const GrowingPool&) = delete;
  GrowingPool& operator=(const GrowingPool&) = delete;

  void enqueue(std::function<void()> fn) override;
  // Runs what is queued, then joins every worker.
  void shutdown() override;

  size_t workers() const;

 private:
  void work();
  // Joins the workers that have ended; called with mu_ held, joins after it is released.
  std::vector<std::thread> take_finished();

  const size_t ready_, most_;
  static constexpr std::chrono::seconds kLinger{30};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> finished_;
  size_t idle_ = 0;
  bool shutdown_ = false;
};

}  // namespace tessaro::localcloud
