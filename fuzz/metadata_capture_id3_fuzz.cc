// Any file may be opened as a song: capturing its tags must never crash, never hold more than
// the tag limit, and the captured tags must be exactly the bytes a restore splices back.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/files.h"
#include "metadata/id3.h"

namespace fs = std::filesystem;
using namespace tessaro;

namespace {

// One scratch file per process, in memory where the system offers it, so the flush in every
// restore stays cheap.
const fs::path& scratch() {
  // The guard lives until exit, so the file goes when the run ends normally.
  static const TempFileGuard guard = [] {
    std::error_code ec;
    fs::path dir = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    auto f = make_temp_file(dir, "tessaro-fuzz-id3-*.mp3");
    if (!f) std::abort();
    return std::move(*f);
  }();
  return guard.path();
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const fs::path& path = scratch();
  if (!write_file(path, bytes)) std::abort();

  auto tags = metadata::capture_id3(path);
  if (!tags) return 0;
  const auto& prefix = tags->prefix;
  const auto& suffix = tags->suffix;
  check(prefix.size() <= metadata::kMaxID3PrefixBytes);
  check(prefix.empty() || bytes.starts_with("ID3"));
  check(bytes.starts_with(prefix));
  check(suffix.empty() || (suffix.size() == 128 && suffix.starts_with("TAG") && bytes.ends_with(suffix)));
  check(prefix.size() + suffix.size() <= size);

  // Restoring the file's own tags onto itself keeps its audio and adds the v1 tag once more
  // (the rendered file's trailing bytes all count as audio).
  auto restored = metadata::restore(*tags, path);
  auto after = read_file(path);
  if (!after) std::abort();
  if (restored) {
    check(!tags->empty() || *after == bytes);
    if (!tags->empty()) check(*after == std::string(bytes) + suffix);
  } else {
    check(*after == bytes);
    check(prefix.size() == size);  // only a file with no audio after its tags is refused
  }
  return 0;
}
