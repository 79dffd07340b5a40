#include "render/source_identity.h"

#include <system_error>

namespace tessaro::render {

std::optional<SourceIdentity> source_identity(const std::filesystem::path& path) {
  auto id = file_id(path);
  if (!id) return std::nullopt;
  std::error_code ec;
  SourceIdentity s{*id, std::filesystem::file_size(path, ec), {}};
  if (ec) return std::nullopt;
  s.time = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return s;
}

}  // namespace tessaro::render
