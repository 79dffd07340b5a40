/*
 * Names the hidden partial file an export is written to, checks beforehand that the output names
 * fit the file system, and clears out old leftovers. The pattern from partial_output_pattern ties
 * these together: the check builds a name from it and the cleanup recognises names by it. A change
 * to the pattern therefore also changes which existing files may be deleted.
 */
#include "render/output_files.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/file.h"
#include "base/files.h"
#include "base/text.h"

namespace tessaro::render {

namespace fs = std::filesystem;

namespace {

constexpr size_t kRandomChars = 10;  // File::create_temp's random part

// The pattern's one star marks the random part, so a star in the user's own name must go, or the
// random characters would land there.
std::string no_stars(std::string s) {
  std::replace(s.begin(), s.end(), '*', '_');
  return s;
}

// A bare file name has no parent path and means the current folder.
fs::path folder_of(const fs::path& destination) {
  fs::path dir = destination.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// The longest name the file system holding `dir` takes (NAME_MAX where it cannot tell).
size_t name_max(const fs::path& dir) {
  // A result of -1 stands for both an error and no fixed limit; either way 255 is used.
  errno = 0;
  const long n = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  return n > 0 ? static_cast<size_t>(n) : 255;
}

Error name_too_long(const fs::path& dir, const std::string& name, size_t limit) {
  return Error(format("the output name is too long for %s: %q has %d bytes, at most %d fit",
                      {dir.string(), name, name.size(), limit}));
}

}  // namespace

// "song.mp3" gives ".song.part-*.mp3", and "a*b.mp3" gives ".a_b.part-*.mp3".
std::string partial_output_pattern(const fs::path& destination) {
  return "." + no_stars(destination.stem().string()) + ".part-*" + no_stars(destination.extension().string());
}

Result<> check_output_name(const fs::path& destination) {
  const fs::path dir = folder_of(destination);
  const std::string pattern = partial_output_pattern(destination);
  // Filling in the random part gives the true length: the partial name is 17 bytes longer than the
  // final one, so under a limit of 255 the output name may have at most 238.
  std::string partial = pattern;
  partial.replace(partial.find('*'), 1, std::string(kRandomChars, 'x'));
  std::error_code ec;
  if (fs::is_directory(dir, ec)) {
    // The partial name is the longer one: when it can be made, the final name fits too.
    if (destination.filename().string().size() > name_max(dir))
      return fail(name_too_long(dir, destination.filename().string(), name_max(dir)));
    // Creating a real file tests the name's length and the right to write in the folder in one
    // step.
    auto f = make_temp_file(dir, pattern);
    if (!f) {
      if (const auto* e = f.error().find<SysErrno>(); e && e->code == ENAMETOOLONG)
        return fail(name_too_long(dir, partial, name_max(dir)));
      return fail(errorf("could not create the export file in %s: %w", {dir.string(), f.error()}));
    }
    return {};
  }
  // The folder is made by the render; each name it will make is measured against the limit
  // of the nearest folder there is.
  fs::path existing = dir;
  std::vector<std::string> names{partial, destination.filename().string()};
  // Collects each folder still to be made. For "new/a/song.mp3" with neither folder present, it
  // adds "a" and "new", then runs out of parents and measures against the current folder. A root
  // is its own parent, hence the break.
  while (!existing.empty() && !fs::is_directory(existing, ec)) {
    names.push_back(existing.filename().string());
    const fs::path up = existing.parent_path();
    if (up == existing) break;
    existing = up;
  }
  if (existing.empty()) existing = ".";
  const size_t limit = name_max(existing);
  for (const auto& n : names)
    if (n.size() > limit) return fail(name_too_long(dir, n, limit));
  return {};
}

// Looks through one folder without descending into it and returns how many files were really
// deleted. A folder that cannot be opened gives 0.
int remove_stale_files(const fs::path& dir, const std::function<bool(std::string_view)>& matches,
                       std::chrono::seconds max_age) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  // Files changed at or after this moment are kept: with a max_age of one hour, a file still being
  // written by another export survives.
  const int64_t oldest = now_ns - std::chrono::duration_cast<std::chrono::nanoseconds>(max_age).count();
  int removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!matches(name)) continue;
    // lstat: a link of that name is nobody's partial file; never follow it.
    auto info = lstat_path(it->path());
    if (!info || !info->regular || info->mtime_ns >= oldest) continue;
    // A separate error code keeps one failed deletion from ending the loop.
    std::error_code rm;
    if (fs::remove(it->path(), rm)) ++removed;
  }
  return removed;
}

bool is_partial_output_of(std::string_view name, const fs::path& destination) {
  const std::string pattern = partial_output_pattern(destination);
  const size_t star = pattern.find('*');
  const std::string_view prefix = std::string_view(pattern).substr(0, star);
  const std::string_view suffix = std::string_view(pattern).substr(star + 1);
  // The exact length check guarantees that prefix and suffix do not overlap and that exactly the
  // ten random characters lie between them.
  if (name.size() != prefix.size() + kRandomChars + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  const std::string_view mid = name.substr(prefix.size(), kRandomChars);
  return std::all_of(mid.begin(), mid.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

bool is_upload_copy_name(std::string_view name) {
  // The last marker counts, so an original name containing the marker itself still works. The
  // marker is 16 characters long: "talk_fasttranscribe_123.ogg" leaves "123.ogg", then "123", and
  // is accepted. Without digits, or with any other ending, the name is refused.
  const size_t at = name.rfind("_fasttranscribe_");
  if (at == std::string_view::npos) return false;
  std::string_view rest = name.substr(at + 16);
  if (rest.ends_with(".ogg")) rest.remove_suffix(4);
  else if (rest.ends_with(".flac")) rest.remove_suffix(5);
  else return false;
  return !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int remove_stale_partial_outputs(const fs::path& destination, std::chrono::seconds max_age) {
  return remove_stale_files(
      folder_of(destination), [&](std::string_view n) { return is_partial_output_of(n, destination); }, max_age);
}

}  // namespace tessaro::render
