#include "base/dotenv.h"

#include "base/files.h"
#include "base/text.h"
#include "platform/env.h"
#include "platform/folders.h"

namespace tessaro {

namespace {
constexpr size_t kMaxLine = 64 * 1024;
}

std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (raw.size() > kMaxLine) continue;
    std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace_back(std::string(trim(line.substr(0, eq))), std::string(trim(line.substr(eq + 1))));
  }
  return out;
}

void load_dotenv(const std::filesystem::path& file) {
  auto text = read_file(file);
  if (!text) return;
  for (auto& [name, value] : parse_dotenv(*text)) platform::setenv_value(name, value, false);
}

std::filesystem::path default_dotenv_path() {
  if (auto exe = platform::executable_path()) return exe->parent_path() / ".env";
  return std::filesystem::path(".env");
}

}  // namespace tessaro
