#pragma once
// A song held in memory, for tests of what reads the render's decoded song.
#include <vector>

#include "render/timeline.h"

namespace tessaro::render::testing_song {

class MemorySong : public SongSource {
 public:
  explicit MemorySong(std::vector<float> f) : f_(std::move(f)) {}
  int64_t frames() const override { return static_cast<int64_t>(f_.size() / 2); }
  Result<> read(int64_t from, size_t count, float* out) const override {
    for (size_t i = 0; i < count; ++i) {
      const int64_t k = from + static_cast<int64_t>(i);
      const bool in = k >= 0 && k < frames();
      out[2 * i] = in ? f_[2 * k] : 0;
      out[2 * i + 1] = in ? f_[2 * k + 1] : 0;
    }
    return {};
  }

 private:
  std::vector<float> f_;
};

}  // namespace tessaro::render::testing_song
