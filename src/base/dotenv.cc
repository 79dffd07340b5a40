/*
 * Cuts the text into lines and each line into a name and value, keeping repeated names as separate
 * entries.
 */
#include "base/dotenv.h"

#include "base/text.h"

namespace tessaro {

namespace {
constexpr size_t kMaxLine = 64 * 1024;
}

std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    // A last line without a line feed leaves text empty, which ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (raw.size() > kMaxLine) continue;
    std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    // Split at the first '=': "A = b=c" gives "A" and "b=c".
    out.emplace_back(std::string(trim(line.substr(0, eq))), std::string(trim(line.substr(eq + 1))));
  }
  return out;
}

}  // namespace tessaro
