/*
 * Spools decoded stereo frames to a temp file through one handle and reads them back through a
 * second, so a writer and its readers can work at once. An append budgets its disk space, writes,
 * and only then raises the frame count under the mutex, so the count never runs ahead of a
 * successful write. Waiters sleep until that count or the end of writing lets them go. Reads go by
 * the published count and give silence outside it.
 */
#include "render/sample_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "render/dsp.h"
#include "render/output_files.h"
#include "render/temp_space.h"

namespace tessaro::render {

namespace {
constexpr size_t kFrameBytes = sizeof(float) * kChannels;
}

Result<std::unique_ptr<SampleFile>> SampleFile::create(const std::filesystem::path& dir, uint64_t expected_bytes) {
  // Sample files a killed process left behind (a live one is written to all the time, and a
  // kept one has no name).
  remove_stale_files(dir, [](std::string_view n) { return n.starts_with("tessaro-samples-") && n.ends_with(".f32"); });
  auto f = File::create_temp(dir, "tessaro-samples-*.f32");
  if (!f) {
    if (const auto* e = f.error().find<SysErrno>(); e && (e->code == ENOSPC || e->code == EDQUOT))
      return fail(not_enough_space(dir, expected_bytes));
    return fail(f.error());
  }
  std::unique_ptr<SampleFile> s(new SampleFile());
  s->dir_ = dir;
  s->expected_bytes_ = expected_bytes;
  // The path is taken before the next line moves the file away; the reader then opens the same
  // file by that name.
  s->guard_ = TempFileGuard(f->path());
  s->writer_ = std::move(*f);
  auto r = File::open(s->guard_.path(), File::Mode::Read);
  if (!r) return fail(r.error());
  s->reader_ = std::move(*r);
  return s;
}

Result<> SampleFile::check_space(size_t bytes) {
  if (bytes <= room_) {
    room_ -= bytes;
    return {};
  }
  // One look pays for a whole step: a 1 MiB append that passes leaves 15 MiB in room_, so the next
  // fifteen like it skip the file system.
  const uint64_t step = std::max<uint64_t>(bytes, kSpaceCheckEvery);
  const auto free = free_space(dir_);
  if (free && *free < step + kSpaceReserve) return fail(space_error());
  room_ = step - bytes;
  return {};
}

Error SampleFile::space_error() const {
  // At the least what is written already and the next step; the whole song when known.
  return not_enough_space(dir_, std::max(expected_bytes_, written_ + kSpaceCheckEvery));
}

Result<> SampleFile::append(const float* frames, size_t count) {
  const size_t bytes = count * kFrameBytes;
  if (auto r = check_space(bytes); !r) return r;
  if (auto r = writer_.write_all({reinterpret_cast<const char*>(frames), bytes}); !r) {
    if (const auto* e = r.error().find<SysErrno>(); e && (e->code == ENOSPC || e->code == EDQUOT))
      return fail(space_error());
    return r;
  }
  written_ += bytes;
  bool wake;
  {
    // Raised under the mutex, so the count cannot change between a waiter's test and its sleep,
    // which would lose the wake-up.
    std::lock_guard lock(mu_);
    frames_ += static_cast<int64_t>(count);
    wake = wake_.reached(frames_.load());
  }
  if (wake) cv_.notify_all();
  return {};
}

Result<> SampleFile::finish_writing() {
  auto r = writer_.close();
  // Runs even when the close failed, or waiters would sleep forever.
  end();
  return r;
}

void SampleFile::abandon() { end(); }

void SampleFile::end() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

bool SampleFile::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

int64_t SampleFile::wait_for(int64_t frames) const {
  std::unique_lock lock(mu_);
  while (!ended_ && frames_.load() < frames) {
    // Noted again on each pass, because reached() clears the threshold for all: with waiters at
    // 100 and 500, a count of 100 wakes both and the second must register 500 anew.
    wake_.await(frames);
    cv_.wait(lock);
  }
  return frames_.load();
}

Result<> SampleFile::read(int64_t from, size_t count, float* out) const {
  // Before the start and past the end is silence: windows and donors may reach there.
  int64_t a = std::max<int64_t>(from, 0), b = std::min<int64_t>(from + static_cast<int64_t>(count), frames_.load());
  if (a >= b) {
    std::memset(out, 0, count * kFrameBytes);
    return {};
  }
  if (a > from) std::memset(out, 0, static_cast<size_t>(a - from) * kFrameBytes);
  if (b < from + static_cast<int64_t>(count))
    std::memset(out + 2 * (b - from), 0, static_cast<size_t>(from + static_cast<int64_t>(count) - b) * kFrameBytes);
  char* dst = reinterpret_cast<char*>(out + 2 * (a - from));
  size_t want = static_cast<size_t>(b - a) * kFrameBytes;
  uint64_t offset = static_cast<uint64_t>(a) * kFrameBytes;
  while (want > 0) {
    auto n = reader_.read_at(offset, dst, want);
    if (!n) return fail(n.error());
    if (*n == 0) return fail("decoded samples ended early");
    dst += *n;
    offset += *n;
    want -= *n;
  }
  return {};
}

}  // namespace tessaro::render
