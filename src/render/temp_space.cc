/*
 * Works out what a decode will write and whether the disk has room for it. A free space that
 * cannot be told counts as enough.
 */
#include "render/temp_space.h"

#include <cmath>
#include <mutex>

#include "base/text.h"
#include "render/decode_cache.h"
#include "render/dsp.h"

namespace tessaro::render {

namespace fs = std::filesystem;

namespace {

std::mutex probe_mu;
FreeSpaceProbe probe_fn;

}  // namespace

uint64_t decoded_bytes(double seconds) {
  // Negated so that NaN gives 0 as well, like zero and negative lengths.
  if (!(seconds > 0)) return 0;
  return static_cast<uint64_t>(std::ceil(seconds * kSampleRate)) * sizeof(float) * kChannels;
}

void set_free_space_probe(FreeSpaceProbe probe) {
  std::lock_guard l(probe_mu);
  probe_fn = std::move(probe);
}

std::optional<uint64_t> free_space(const fs::path& dir) {
  FreeSpaceProbe probe;
  {
    // Copied under the lock and called outside it, so a slow probe holds up nobody and may itself
    // replace the probe.
    std::lock_guard l(probe_mu);
    probe = probe_fn;
  }
  if (probe) return probe(dir);
  std::error_code ec;
  const auto info = fs::space(dir, ec);
  if (ec || info.available == static_cast<uintmax_t>(-1)) return std::nullopt;
  return static_cast<uint64_t>(info.available);
}

Error not_enough_space(const fs::path& dir, uint64_t need_bytes) {
  // Rounded up to whole megabytes, at least one: 1,000,001 bytes read as 2 MB.
  const uint64_t mb = std::max<uint64_t>(1, (need_bytes + 999999) / 1000000);
  return Error(format("not enough free space in %s: needs about %d MB", {dir.string(), mb}))
      .with_payload(NoSpace{need_bytes});
}

Result<> make_room_for_decode(const fs::path& dir, uint64_t need_bytes) {
  auto free = free_space(dir);
  if (!free || *free >= need_bytes + kSpaceReserve) return {};
  // The kept decode is only a shortcut: room for this one comes first.
  if (forget_decodes()) {
    free = free_space(dir);
    if (!free || *free >= need_bytes + kSpaceReserve) return {};
  }
  return fail(not_enough_space(dir, need_bytes));
}

}  // namespace tessaro::render
