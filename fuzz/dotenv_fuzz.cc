// .env files are written by users and installers; any bytes must parse without harm, and
// every assignment must have a non-empty trimmed name without '='.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/dotenv.h"
#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& [name, value] : tessaro::parse_dotenv(text)) {
    if (name.empty() || name.find('=') != std::string::npos || tessaro::trim(name) != name ||
        tessaro::trim(value) != value)
      std::abort();
  }
  return 0;
}
