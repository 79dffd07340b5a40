#include "render/source_identity.h"

namespace tessaro::render {

std::optional<SourceIdentity> source_identity(const std::filesystem::path& path) {
  // One look at the file: its identity, size and time can only agree with one another.
  auto info = stat_path(path);
  if (!info) return std::nullopt;
  return SourceIdentity{info->id, info->size, info->mtime_ns};
}

}  // namespace tessaro::render
