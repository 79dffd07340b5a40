#include "app/media_registry.h"

#include "base/crypto.h"
#include "base/file.h"
#include "base/text.h"

namespace tessaro::app {

namespace fs = std::filesystem;

namespace {
// 128 bits: a handle is the only secret between a local page and a file's bytes.
constexpr size_t kHandleBytes = 16;
}  // namespace

Result<std::string> MediaRegistry::add(const fs::path& path) {
  if (path.empty()) return fail("error accessing file: empty path");
  auto info = stat_path(path);
  if (!info) return fail(errorf("error accessing file: %v", {info.error()}));
  if (info->directory) return fail(format("error accessing file: %s is a folder", {path.string()}));
  if (!info->regular) return fail(format("error accessing file: %s is not a regular file", {path.string()}));
  // Opening a regular file does not block; this finds a file we may not read.
  if (auto f = File::open(path, File::Mode::Read); !f) return fail(errorf("error reading audio file: %v", {f.error()}));

  // The file's own name, links and ".." resolved as the system resolves them, so the handle
  // serves the file that was checked and every spelling of it shares one handle.
  std::error_code ec;
  fs::path key = fs::canonical(path, ec);
  if (ec) return fail(errorf("error accessing file: %v", {Error(ec.message())}));
  std::lock_guard lock(mu_);
  if (auto it = handles_.find(key); it != handles_.end()) return it->second;
  auto handle = random_hex(kHandleBytes);
  if (!handle) return fail(errorf("cannot make a media handle: %w", {handle.error()}));
  handles_.emplace(key, *handle);
  paths_.emplace(*handle, key);
  return *handle;
}

void MediaRegistry::remove(const fs::path& path) {
  std::error_code ec;
  fs::path key = fs::canonical(path, ec);
  if (ec) key = path;
  std::lock_guard lock(mu_);
  auto it = handles_.find(key);
  if (it == handles_.end()) return;
  paths_.erase(it->second);
  handles_.erase(it);
}

std::optional<fs::path> MediaRegistry::resolve(std::string_view handle) const {
  std::lock_guard lock(mu_);
  auto it = paths_.find(handle);
  if (it == paths_.end()) return std::nullopt;
  return it->second;
}

void MediaRegistry::set_base(std::string base) {
  std::lock_guard lock(mu_);
  base_ = std::move(base);
}

std::string MediaRegistry::base() const {
  std::lock_guard lock(mu_);
  return base_;
}

}  // namespace tessaro::app
