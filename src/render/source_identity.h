#pragma once
// What tells a render that a file is the one an earlier render read, unchanged: the same
// file (device and inode, whatever path spells it), the same size and modification time.
// Renders keep what they decoded from a file only while this stays the same.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/file.h"

namespace tessaro::render {

struct SourceIdentity {
  FileId id;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const SourceIdentity&) const = default;
};

// None when the file cannot be looked at.
std::optional<SourceIdentity> source_identity(const std::filesystem::path& path);

}  // namespace tessaro::render
