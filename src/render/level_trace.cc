/*
 * Cuts incoming analysis samples into fixed blocks and publishes each block's mean square to
 * waiting readers. The running sum belongs to add alone and needs no lock; finished levels and the
 * two flags are shared under the mutex. The feeding side must call end, or a reader asking for
 * more blocks than arrive waits forever.
 */
#include "render/level_trace.h"

#include <cmath>
#include <cstdint>

namespace tessaro::render {

LevelTrace::LevelTrace()
    : block_(std::max(1L, std::lround(effects::kAnalysisBlockSeconds * effects::kAnalysisSampleRate))) {}

void LevelTrace::add(const char* s16le, size_t bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(s16le);
  std::vector<double> finished;
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    // Bytes 00 C0 give -16384, so v is -0.5 and adds 0.25 to the sum.
    const int s = static_cast<int16_t>(static_cast<uint16_t>(b[i] | (b[i + 1] << 8)));
    const double v = s / 32768.0;
    sum_ += v * v;
    if (++in_block_ == block_) {
      finished.push_back(sum_ / double(block_));
      sum_ = 0;
      in_block_ = 0;
    }
  }
  if (finished.empty()) return;
  bool wake;
  {
    std::lock_guard lock(mu_);
    levels_.insert(levels_.end(), finished.begin(), finished.end());
    wake = wake_.reached(static_cast<int64_t>(levels_.size()));
  }
  if (wake) cv_.notify_all();
}

void LevelTrace::channels_differ() {
  std::lock_guard lock(mu_);
  differ_ = true;
}

void LevelTrace::end() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

LevelTrace::Snapshot LevelTrace::wait_beyond(size_t blocks) const {
  std::unique_lock lock(mu_);
  while (!ended_ && levels_.size() <= blocks) {
    // The threshold is set under the lock that add takes to check it, so a block finishing just
    // before the wait cannot be missed.
    wake_.await(static_cast<int64_t>(blocks) + 1);
    cv_.wait(lock);
  }
  Snapshot s;
  s.profile.block_seconds = double(block_) / effects::kAnalysisSampleRate;
  s.profile.levels = levels_;
  s.channels_differ = differ_;
  s.ended = ended_;
  return s;
}

}  // namespace tessaro::render
