/*
 * Builds whole-file operations on top of File and std::filesystem. replace_file creates a temp
 * file next to the target, fills and flushes it, then renames it into place, while a TempFileGuard
 * deletes the temp file if any step before that fails. The guard treats an empty path as owning
 * nothing, and its moves and release depend on that.
 */
#include "base/files.h"

#include "base/text.h"
#include "base/file.h"

namespace tessaro {


Result<std::string> read_file(const fs::path& path) {
  // The largest size_t serves as "no limit", since no string can grow past it.
  return read_file_limited(path, static_cast<size_t>(-1));
}

Result<std::string> read_file_limited(const fs::path& path, size_t limit) {
  auto f = File::open(path, File::Mode::Read);
  if (!f) return fail(f.error());
  std::string data;
  char buf[65536];
  for (;;) {
    auto n = f->read(buf, sizeof buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    data.append(buf, *n);
    // Checked after each chunk, so an oversized file is refused after at most one buffer beyond
    // the limit instead of being loaded whole.
    if (data.size() > limit) return fail(format("%s is larger than %d bytes", {path.string(), limit}));
  }
  return data;
}

Result<> write_file(const fs::path& path, std::string_view data, unsigned perms) {
  auto f = File::open(path, File::Mode::WriteTruncate, perms);
  if (!f) return fail(f.error());
  // open applies perms only to a new file and through the umask; this sets the exact bits in both
  // cases.
  if (auto r = f->chmod(perms); !r) return r;
  if (auto r = f->write_all(data); !r) return r;
  return f->close();
}

Result<> replace_file(const fs::path& path, std::string_view data, unsigned perms) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // Appended piece by piece: g++ 12 at -O3 sees a false overlap in "." + name + "...".
  std::string pattern = ".";
  // For "a.txt" the pattern is ".a.txt.*.tmp". A star in the file name itself does no harm,
  // because create_temp replaces the last one.
  pattern.append(path.filename().string()).append(".*.tmp");
  auto f = File::create_temp(dir, pattern, perms);
  if (!f) return fail(f.error());
  TempFileGuard guard(f->path());
  if (auto r = f->chmod(perms); !r) return r;
  if (auto r = f->write_all(data); !r) return r;
  // The data must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  if (auto r = f->sync(); !r) return r;
  if (auto r = f->close(); !r) return r;
  std::error_code ec;
  fs::rename(guard.path(), path, ec);
  if (ec) return fail(format("rename %s %s: %s", {guard.path().string(), path.string(), ec.message()}));
  // After the rename the temp name no longer belongs to this call, so the guard must not delete
  // it.
  guard.release();
  return {};
}

Result<> make_dirs(const fs::path& dir, unsigned perms) {
  std::error_code ec;
  fs::path built;
  for (const auto& part : dir) {
    built /= part;
    if (fs::is_directory(built, ec)) continue;
    // A false result without an error means the folder appeared after the check above, which is
    // fine.
    if (!fs::create_directory(built, ec) && ec)
      return fail(format("mkdir %s: %s", {built.string(), ec.message()}));
    fs::permissions(built, static_cast<fs::perms>(perms), fs::perm_options::replace, ec);
  }
  return {};
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

TempFileGuard& TempFileGuard::operator=(TempFileGuard&& o) noexcept {
  // Without this test, self-assignment would delete the guarded file.
  if (this != &o) {
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove(path_, ec);
    }
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

TempFileGuard::~TempFileGuard() {
  if (!path_.empty()) {
    std::error_code ec;
    fs::remove(path_, ec);
  }
}

Result<TempFileGuard> make_temp_file(const fs::path& dir, const std::string& pattern) {
  auto f = File::create_temp(dir, pattern);
  if (!f) return fail(f.error());
  // The guard exists before close, so a failed close still removes the file.
  TempFileGuard g(f->path());
  if (auto r = f->close(); !r) return fail(r.error());
  return g;
}

}  // namespace tessaro
