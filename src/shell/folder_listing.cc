#include "shell/folder_listing.h"

#include <algorithm>
#include <filesystem>

#include "base/byte_text.h"
#include "base/text.h"

namespace tessaro::shell {

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string name;
  bool dir;
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

Result<json> list_folder(const std::string& path, const std::string& home) {
  std::string wanted = path.empty() || path == "~" ? home : text_to_bytes(path);
  if (wanted.starts_with("~/")) wanted = home + wanted.substr(1);
  // A relative path would be read against the editor's working folder, which the user never chose.
  if (wanted.empty() || wanted.front() != '/') return fail(format("not an absolute folder path: %q", {wanted}));
  std::error_code ec;
  fs::path dir = fs::canonical(wanted, ec);
  if (ec) return fail(format("cannot open folder %q: %s", {wanted, ec.message()}));
  if (!fs::is_directory(dir, ec)) return fail(format("not a folder: %q", {dir.string()}));

  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return fail(format("cannot read folder %q: %s", {dir.string(), ec.message()}));
  std::vector<Entry> entries;
  bool truncated = false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (entries.size() == kMaxListedEntries) {
      truncated = true;
      break;
    }
    std::error_code type_ec;
    // Links count as what they point to; a broken link is listed as a file.
    bool is_dir = it->is_directory(type_ec);
    entries.push_back({it->path().filename().string(), is_dir && !type_ec});
  }
  if (ec) return fail(format("cannot read folder %q: %s", {dir.string(), ec.message()}));
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.dir != b.dir) return a.dir;
    std::string la = lower(a.name), lb = lower(b.name);
    return la != lb ? la < lb : a.name < b.name;
  });

  json list = json::array();
  for (auto& e : entries) list.push_back({{"name", e.name}, {"dir", e.dir}});
  json parent = dir.has_parent_path() && dir != dir.root_path() ? json(dir.parent_path().string()) : json(nullptr);
  json listing{{"path", dir.string()}, {"parent", parent}, {"entries", list}, {"truncated", truncated}};
  // One name that is not UTF-8 must not hide the folder's other files: names go as text.
  json_bytes_to_text(listing);
  return listing;
}

}  // namespace tessaro::shell
