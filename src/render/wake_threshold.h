#pragma once
// The decode publishes its progress thousands of times a song (every pipe read); waking a
// sleeping reader for each is a cross-core wake-up that finds nothing to do. A waiter notes
// how far the count must get, and the publisher wakes it only once the count is there.
// Both calls are made under the owner's mutex.
#include <algorithm>
#include <cstdint>
#include <limits>

namespace tessaro::render {

class WakeThreshold {
 public:
  // A waiter sleeps until the count reaches `count`.
  void await(int64_t count) { awaited_ = std::min(awaited_, count); }
  // Whether the published `count` reaches what a waiter needs; if so, waiters must be woken
  // (each notes its own threshold again if it has to wait on).
  bool reached(int64_t count) {
    if (count < awaited_) return false;
    awaited_ = std::numeric_limits<int64_t>::max();
    return true;
  }

 private:
  int64_t awaited_ = std::numeric_limits<int64_t>::max();
};

}  // namespace tessaro::render
