/*
 * Works out which bytes of a media file answer a request, and with which status and headers. A
 * transport calls open_media for the file and its size, passes that size to media_slice, and gives
 * the slice to media_headers.
 */
#include "shell/media_range.h"

#include <algorithm>
#include <limits>

#include "base/text.h"

namespace tessaro::shell {

namespace {

// Stands both for a saturated number and for a range with no end given.
constexpr uint64_t kNoValue = std::numeric_limits<uint64_t>::max();

// Digits only; a number too large for 64 bits saturates, which is past any file's end.
std::optional<uint64_t> parse_count(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    // The test comes before the multiplication, so v cannot wrap. With a limit of 255, v = 25 and
    // d = 5 would give 255, while d = 6 saturates; a saturated v stays so.
    v = v > (kNoValue - d) / 10 ? kNoValue : v * 10 + d;
  }
  return v;
}

MediaSlice whole(uint64_t size) { return {200, 0, size, ""}; }

}  // namespace

MediaSlice media_slice(std::string_view range, uint64_t size) {
  range = trim(range);
  // The unit is case-insensitive; spaces may surround the "=" and the range itself.
  auto eq = range.find('=');
  if (eq == std::string_view::npos || to_lower(trim(range.substr(0, eq))) != "bytes") return whole(size);
  std::string_view spec = trim(range.substr(eq + 1));
  if (spec.find(',') != std::string_view::npos) return whole(size);  // several ranges: ignored
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return whole(size);
  std::string_view first_text = trim(spec.substr(0, dash)), last_text = trim(spec.substr(dash + 1));

  uint64_t first = 0, last = 0;
  if (first_text.empty()) {
    auto suffix = parse_count(last_text);
    if (!suffix) return whole(size);
    if (*suffix == 0 || size == 0) return {416, 0, 0, format("bytes */%d", {size})};
    // For 1000 bytes, "-300" starts at 700, and "-2000" is cut to the whole file, still as a 206.
    first = size - std::min(*suffix, size);
    last = size - 1;
  } else {
    auto a = parse_count(first_text);
    if (!a) return whole(size);
    std::optional<uint64_t> b = last_text.empty() ? std::optional<uint64_t>(kNoValue) : parse_count(last_text);
    if (!b || *b < *a) return whole(size);
    // This also catches an empty file, so size - 1 below cannot wrap. For 1000 bytes, "200-" gives
    // last = 999 and a length of 800.
    if (*a >= size) return {416, 0, 0, format("bytes */%d", {size})};
    first = *a;
    last = std::min(*b, size - 1);
  }
  return {206, first, last - first + 1, format("bytes %d-%d/%d", {first, last, size})};
}

std::vector<std::pair<std::string, std::string>> media_headers(const MediaSlice& slice, const std::string& type) {
  std::vector<std::pair<std::string, std::string>> h{
      {"Content-Type", type},
      {"Accept-Ranges", "bytes"},
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
  };
  if (!slice.content_range.empty()) h.emplace_back("Content-Range", slice.content_range);
  return h;
}

std::optional<MediaFile> open_media(const app::MediaRegistry& media, std::string_view handle) {
  auto path = media.resolve(handle);
  if (!path) return std::nullopt;
  auto info = stat_path(*path);
  if (!info || !info->regular) return std::nullopt;
  auto file = File::open(*path, File::Mode::Read);
  if (!file) return std::nullopt;
  // The size comes from the opened file, not from the earlier look at the path, which may since
  // have been replaced.
  auto size = file->size();
  if (!size) return std::nullopt;
  return MediaFile{std::move(*file), *size, app::media_type_for(*path)};
}

}  // namespace tessaro::shell
