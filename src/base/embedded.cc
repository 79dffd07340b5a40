/*
 * Finds a built-in file by exact path with a linear scan; the first match wins.
 */
#include "base/embedded.h"

namespace tessaro::embedded {

std::optional<std::string_view> find(const std::vector<File>& files, std::string_view path) {
  for (const auto& f : files)
    if (f.path == path) return f.data;
  return std::nullopt;
}

}  // namespace tessaro::embedded
