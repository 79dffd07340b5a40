#pragma once
// File helpers: whole-file reads, durable replacement through a temp file in the same folder,
// and a guard that deletes a temp file on every path.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tessaro {

namespace fs = std::filesystem;

Result<std::string> read_file(const fs::path& path);
// Reads at most limit bytes; more than that is an error naming the limit.
Result<std::string> read_file_limited(const fs::path& path, size_t limit);
// Creates or truncates path with the given permissions (applied again if it existed).
Result<> write_file(const fs::path& path, std::string_view data, unsigned perms = 0644);
// Writes data to a temp file beside path, flushes it and renames it over path. A failure
// leaves the old file as it was.
Result<> replace_file(const fs::path& path, std::string_view data, unsigned perms = 0644);
// Creates dir and its parents with perms (existing folders keep theirs).
Result<> make_dirs(const fs::path& dir, unsigned perms = 0755);

bool path_exists(const fs::path& path);  // any directory entry, even a broken link

// Deletes the file it names when it goes out of scope, unless released.
class TempFileGuard {
 public:
  TempFileGuard() = default;
  explicit TempFileGuard(fs::path p) : path_(std::move(p)) {}
  TempFileGuard(TempFileGuard&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempFileGuard& operator=(TempFileGuard&& o) noexcept;
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard();
  const fs::path& path() const { return path_; }
  fs::path release() { return std::exchange(path_, fs::path()); }

 private:
  fs::path path_;
};

// A new empty file in dir named like pattern ("name-*.ext"), permissions 0600, with its guard.
Result<TempFileGuard> make_temp_file(const fs::path& dir, const std::string& pattern);

}  // namespace tessaro
