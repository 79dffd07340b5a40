// The BPM walk reads tag bytes from any file; it must never crash or read out of bounds, and
// whatever it reports must be a usable tempo.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "metadata/bpm.h"

using namespace tessaro::metadata;

namespace {

void check_bpm(const std::optional<double>& bpm) {
  if (bpm && !(std::isfinite(*bpm) && *bpm > 0)) std::abort();
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<uint8_t>(s[i]);
    size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The whole input as a captured prefix, as the file reader hands it over.
  check_bpm(bpm_from_id3v2(bytes));
  if (size < 2) return 0;
  // The first two bytes choose a version and header flags for the inner walks, so the fuzzer
  // reaches frames without having to build a valid tag header first.
  const int major = 2 + data[0] % 3;
  const uint8_t flags = data[1];
  const std::string_view rest = bytes.substr(2);
  check_bpm(bpm_in_tag(major, flags, rest));
  check_bpm(bpm_frames(major, rest));
  check_bpm(parse_bpm_text(rest));
  if (auto payload = frame_payload(major, static_cast<uint16_t>(flags), rest);
      payload && payload->size() > rest.size())
    std::abort();
  if (!valid_utf8(decode_utf16(rest, flags & 1))) std::abort();
  return 0;
}
