/*
 * Compares dotted versions numerically, after extract_semver has stripped the text around the
 * number. Parts are views into the stripped string, so that string has to outlive them.
 */
#include "base/semver.h"

#include <charconv>
#include <vector>

namespace tessaro {

std::string extract_semver(std::string_view v) {
  if (v.size() >= 5 && v.starts_with("cli-v")) v.remove_prefix(5);
  if (v.starts_with("v")) v.remove_prefix(1);
  auto cut = v.find_first_of(" (");
  if (cut != std::string_view::npos) v = v.substr(0, cut);
  return std::string(v);
}

namespace {
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}
bool to_int(std::string_view s, long long& out) {
  if (s.empty()) return false;
  // from_chars rejects a leading plus, so it is skipped here. Trailing text or a value too large
  // for long long also makes the part invalid.
  std::string_view digits = s.front() == '+' ? s.substr(1) : s;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return r.ec == std::errc() && r.ptr == digits.data() + digits.size();
}
}  // namespace

bool is_version_at_least(std::string_view version, std::string_view minimum) {
  std::string v = extract_semver(version);
  if (minimum.starts_with("v")) minimum.remove_prefix(1);
  auto have = split_dots(v);
  auto want = split_dots(minimum);
  for (size_t i = 0; i < want.size(); ++i) {
    // A version that runs out of parts while still equal is too low: "1.2" does not satisfy
    // "1.2.0".
    if (i >= have.size()) return false;
    long long a = 0, b = 0;
    if (!to_int(have[i], a) || !to_int(want[i], b)) return false;
    // The first differing part decides, and later parts are not even parsed: "1.10" passes "1.9"
    // because 10 > 9, and "2.x" passes "1.5".
    if (a > b) return true;
    if (a < b) return false;
  }
  return true;
}

}  // namespace tessaro
