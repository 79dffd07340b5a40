#include "app/cli_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "app/batch_tool.h"
#include "base/text.h"

namespace tessaro::app {

namespace {

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

Error archive_error(archive* a) {
  const char* why = archive_error_string(a);
  return Error(why ? why : "unknown archive error");
}

// Absolute, or naming ".." anywhere: such a path could only be meant to land outside the
// folder an archive is unpacked into. Backslashes count as separators, as zip writers on
// other systems use them.
bool unsafe_entry_path(std::string_view path) {
  if (path.empty()) return false;
  if (path.front() == '/' || path.front() == '\\') return true;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

std::string last_element(std::string_view path) {
  auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool is_plain_file(archive_entry* e) {
  return archive_entry_filetype(e) == AE_IFREG && archive_entry_hardlink(e) == nullptr &&
         archive_entry_symlink(e) == nullptr;
}

Result<> copy_entry(archive* a, File& dest) {
  char buf[64 * 1024];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n == 0) return {};
    if (n < 0) return fail(archive_error(a));
    if (auto w = dest.write_all(std::string_view(buf, static_cast<size_t>(n))); !w) return w;
  }
}

}  // namespace

Result<> extract_cli_binary(const std::filesystem::path& archive_path, File& dest, const std::string& asset_name) {
  const bool zip = asset_name.ends_with(".zip");
  const std::string name = cli_program_name();
  ArchivePtr a(archive_read_new(), archive_read_free);
  if (!a) return fail(zip ? "failed to open zip: out of memory" : "failed to open gzip: out of memory");
  if (zip) {
    archive_read_support_format_zip(a.get());
  } else {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  }
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK)
    return fail(errorf(zip ? "failed to open zip: %w" : "failed to open gzip: %w", {archive_error(a.get())}));
  // A tar archive without gzip is not what the release promised.
  if (!zip && archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP)
    return fail(errorf("failed to open gzip: %w", {Error("gzip: invalid header")}));

  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
      return fail(errorf(zip ? "failed to open zip: %w" : "tar read error: %w", {archive_error(a.get())}));
    const char* raw = archive_entry_pathname(entry);
    const std::string path = raw ? raw : "";
    if (unsafe_entry_path(path)) return fail(format("archive entry %q has an unsafe path", {path}));
    if (!is_plain_file(entry) || last_element(path) != name) continue;
    return copy_entry(a.get(), dest);
  }
  return fail(format("binary %q not found in archive", {name}));
}

}  // namespace tessaro::app
