#pragma once
// A decoded song kept on disk instead of in memory, so a render's memory does not grow with
// the song's length: interleaved 32-bit float stereo frames at 44.1 kHz in a temp file that
// is deleted with this object.
//
// One thread may append while others read what is already written: the frames appended so
// far are published, and a reader can wait for a frame to arrive (or for the writing to end),
// so the render can follow the decode instead of waiting for its end.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>

#include "base/files.h"
#include "base/file.h"
#include "render/timeline.h"
#include "render/wake_threshold.h"

namespace tessaro::render {

class SampleFile : public SongSource {
 public:
  // `expected_bytes` (0: not known) is what the whole song will take, for the message of a
  // disk that fills up on the way: every kSpaceCheckEvery bytes the free space is looked at
  // again, and an append that would leave less than kSpaceReserve free fails with
  // not_enough_space() (so does a write the disk refuses for want of space).
  static Result<std::unique_ptr<SampleFile>> create(const std::filesystem::path& dir, uint64_t expected_bytes = 0);
  const std::filesystem::path& dir() const { return dir_; }

  // Writing phase: frames are appended in order, then the writing is finished (or abandoned,
  // when the decode failed; no more frames come either way).
  Result<> append(const float* frames, size_t count);
  Result<> finish_writing();
  void abandon();
  // Removes the file's name now; its frames stay readable through the open file, which the
  // system deletes when this object goes, or when the process ends, whichever comes first.
  void forget_name() { guard_ = TempFileGuard(); }

  // The frames written so far, once `frames` of them are there or the writing has ended.
  int64_t wait_for(int64_t frames) const;
  bool ended() const;

  int64_t frames() const override { return frames_.load(); }
  // Frames not written (yet) read as silence.
  Result<> read(int64_t from, size_t count, float* out) const override;

 private:
  SampleFile() = default;
  void end();
  Result<> check_space(size_t bytes);
  Error space_error() const;
  std::filesystem::path dir_;
  uint64_t expected_bytes_ = 0;
  uint64_t written_ = 0;
  uint64_t room_ = 0;  // bytes that may still be written before the next look
  TempFileGuard guard_;
  File writer_;
  mutable File reader_;  // read_at only, safe beside the writer
  std::atomic<int64_t> frames_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable WakeThreshold wake_;
  bool ended_ = false;
};

// The song as far as it is decoded: reads wait until their frames are written. Past the end
// of a finished song is silence, as in the file itself.
class GrowingSong : public SongSource {
 public:
  explicit GrowingSong(const SampleFile& file) : file_(file) {}
  int64_t frames() const override { return file_.frames(); }
  Result<> read(int64_t from, size_t count, float* out) const override {
    file_.wait_for(from + static_cast<int64_t>(count));
    return file_.read(from, count, out);
  }

 private:
  const SampleFile& file_;
};

}  // namespace tessaro::render
