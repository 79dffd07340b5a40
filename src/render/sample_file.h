#pragma once
// A decoded song kept on disk instead of in memory, so a render's memory does not grow with
// the song's length: interleaved 32-bit float stereo frames at 44.1 kHz in a temp file that
// is deleted with this object.
#include <filesystem>
#include <memory>

#include "base/files.h"
#include "base/file.h"
#include "render/timeline.h"

namespace tessaro::render {

class SampleFile : public SongSource {
 public:
  static Result<std::unique_ptr<SampleFile>> create(const std::filesystem::path& dir);

  // Writing phase: frames are appended in order, then the file is opened for reading.
  Result<> append(const float* frames, size_t count);
  Result<> finish_writing();

  int64_t frames() const override { return frames_; }
  Result<> read(int64_t from, size_t count, float* out) const override;

 private:
  SampleFile() = default;
  TempFileGuard guard_;
  File writer_;
  mutable File reader_;
  int64_t frames_ = 0;
};

}  // namespace tessaro::render
