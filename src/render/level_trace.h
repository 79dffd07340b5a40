#pragma once
// The level analysis as it happens: the decode publishes each finished block's mean square
// (the same arithmetic on the same analysis samples as the whole-song profile) and whether
// the two channels have differed yet, so the render that follows the decode can place a
// level-matched effect as soon as the music around it is decoded.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "effects/levels.h"
#include "render/wake_threshold.h"

namespace tessaro::render {

class LevelTrace {
 public:
  LevelTrace();
  // Analysis samples (16-bit little-endian, whole samples) in stream order.
  void add(const char* s16le, size_t bytes);
  void channels_differ();
  // No more samples come (the decode ended, well or not).
  void end();

  struct Snapshot {
    effects::LevelProfile profile;  // whole blocks so far; peak not kept
    bool channels_differ = false;
    bool ended = false;
  };
  // Once more than `blocks` blocks are finished, or the trace has ended.
  Snapshot wait_beyond(size_t blocks) const;

 private:
  long block_;
  double sum_ = 0;
  long in_block_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable WakeThreshold wake_;
  std::vector<double> levels_;
  bool differ_ = false;
  bool ended_ = false;
};

}  // namespace tessaro::render
