// The release server: the batch tool's manifest and archives, and the desktop update manifest,
// from the folder given by --releases. The build writes that folder (target tessaro_release):
// each archive has a "<archive>.json" entry beside it with its version, platform, digest and
// size, and desktop/latest/manifest.json names the desktop version.
#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <map>
#include <regex>

#include "base/files.h"
#include "base/text.h"
#include "localcloud/server/http_util.h"
#include "localcloud/server/service.h"

namespace tessaro::localcloud {

namespace fs = std::filesystem;

namespace {

using Req = httplib::Request;
using Res = httplib::Response;

// Names only, never paths: nothing a client sends can leave the releases folder.
const std::regex kArchiveName(R"(tessaro-[A-Za-z0-9][A-Za-z0-9._-]*\.(tar\.gz|zip))");
// Applied with regex_match, which tests the whole string: "v1.2.3" passes, "1.2.3" and
// "v1.2.3-beta" do not.
const std::regex kVersion(R"(v[0-9]+\.[0-9]+\.[0-9]+)");
// Lower-case digits only, so an entry whose digest is in upper case is left out of the manifest.
const std::regex kSha256(R"([0-9a-f]{64})");
// Served whole from memory; far above any archive of the batch tool.
constexpr size_t kMaxServedFile = size_t{256} << 20;
constexpr size_t kMaxEntry = 64 * 1024;

// The number array is the version as numbers, filled by parse_version for sorting. As text,
// v1.10.0 would sort below v1.9.0.
struct Entry {
  std::string version, released_at, os, arch, file, sha256;
  int64_t size = 0;
  std::array<unsigned long long, 3> number{};
};

// Turns "v1.10.2" into {1, 10, 2}. On false, the output may already hold some of the numbers and
// must not be used.
bool parse_version(const std::string& v, std::array<unsigned long long, 3>& out) {
  if (!std::regex_match(v, kVersion)) return false;
  const char* p = v.data() + 1;
  const char* end = v.data() + v.size();
  for (size_t i = 0; i < 3; ++i) {
    auto [q, ec] = std::from_chars(p, end, out[i]);
    // The pattern sets no limit on digits, so a number too large for the type is caught here.
    if (ec != std::errc()) return false;
    // Steps over the dot that stopped from_chars. After the third number the pointer is not read
    // again.
    p = q + 1;
  }
  return true;
}

// An entry is taken whole or not at all: one missing or malformed field drops it, and the other
// archives are still listed.
std::optional<Entry> read_entry(const fs::path& path) {
  auto text = read_file_limited(path, kMaxEntry);
  if (!text) return std::nullopt;
  auto j = parse_json(*text);
  if (!j || !j->is_object()) return std::nullopt;
  Entry e;
  // Pairs each key with the field it fills, and all six must be strings. Empty text passes this
  // loop; the later checks reject it for file, version and sha256, but not for os, arch or
  // released_at.
  for (auto [key, out] : {std::pair{"version", &e.version}, {"os", &e.os}, {"arch", &e.arch}, {"file", &e.file},
                          {"sha256", &e.sha256}, {"released_at", &e.released_at}}) {
    if (!j->contains(key) || !(*j)[key].is_string()) return std::nullopt;
    *out = (*j)[key].get<std::string>();
  }
  // A size written as 1024.0 is a floating-point number in JSON terms and is refused.
  if (!j->contains("size") || !(*j)["size"].is_number_integer()) return std::nullopt;
  e.size = (*j)["size"].get<int64_t>();
  // An entry describes the archive beside it and nothing else.
  if (e.file + ".json" != path.filename().string() || !std::regex_match(e.file, kArchiveName)) return std::nullopt;
  if (!parse_version(e.version, e.number) || !std::regex_match(e.sha256, kSha256)) return std::nullopt;
  return e;
}

// An unset or missing folder gives an empty list, so the manifest then shows no releases instead
// of an error.
std::vector<Entry> entries(const fs::path& dir) {
  std::vector<Entry> out;
  std::error_code ec;
  if (dir.empty() || !fs::is_directory(dir, ec)) return out;
  // Does not go into subfolders, so the desktop files are not listed among these entries.
  for (const auto& de : fs::directory_iterator(dir, ec)) {
    const std::string name = de.path().filename().string();
    if (!name.ends_with(".json") || !de.is_regular_file(ec)) continue;
    // Cuts the five characters of ".json": "tessaro-a.zip.json" needs "tessaro-a.zip" beside it,
    // or the entry is skipped.
    if (!fs::is_regular_file(dir / name.substr(0, name.size() - 5), ec)) continue;
    if (auto e = read_entry(de.path())) out.push_back(std::move(*e));
  }
  return out;
}

void serve_file(Res& res, const fs::path& path, const std::string& content_type) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link in the file's place is answered with 404
  // and is not followed.
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) {
    return refuse(res, 404, "not_found", "RELEASE_NOT_FOUND", "No such release file.");
  }
  auto bytes = read_file_limited(path, kMaxServedFile);
  if (!bytes) return refuse(res, 500, "internal", "RELEASE_UNREADABLE", "The release file could not be read.");
  res.status = 200;
  res.set_content(std::move(*bytes), content_type);
}

// Reads the folder anew for each request, so added or removed archives show without a restart.
void manifest(Service& s, Res& res) {
  auto list = entries(s.options().releases_dir);
  std::sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) {
    // Newest first by number; the text and the file name only make the order total.
    if (a.number != b.number) return a.number > b.number;
    // v1.02.0 and v1.2.0 have equal numbers but different text. Without this step their order
    // would depend on how the folder is read.
    if (a.version != b.version) return a.version < b.version;
    return a.file < b.file;
  });
  ordered_json releases = ordered_json::array();
  // Maps a version to its place in releases, so that archives of one version share one item. It
  // holds an index and not a pointer, because push_back may move the items.
  std::map<std::string, size_t> at;
  for (const auto& e : list) {
    auto it = at.find(e.version);
    if (it == at.end()) {
      it = at.emplace(e.version, releases.size()).first;
      releases.push_back(ordered_json{{"version", e.version}, {"released_at", e.released_at},
                                      {"platforms", ordered_json::array()}});
    }
    releases[it->second]["platforms"].push_back(ordered_json{{"os", e.os},
                                                             {"arch", e.arch},
                                                             {"url", s.base_url() + "/" + e.file},
                                                             {"sha256", e.sha256},
                                                             {"size", e.size}});
  }
  // After the sort the front entry has the highest version. With no entries, "latest" is an empty
  // string.
  ordered_json body = {{"latest", list.empty() ? std::string() : list.front().version}, {"releases", releases}};
  res.status = 200;
  res.set_content(body.dump(), "application/json");
}

}  // namespace

void add_release_routes(Service& s) {
  s.route(Method::Get, "/manifest.json", "manifest", [&s](const Req&, Res& res) { manifest(s, res); });

  s.route(Method::Get, R"(/(tessaro-[^/]+))", "archive", [&s](const Req& req, Res& res) {
    const std::string name = req.matches[1];
    // The route pattern is wider than the names allowed here: "tessaro-notes.txt" reaches this
    // handler and gets the 404 in the service's own error shape.
    if (!std::regex_match(name, kArchiveName) || s.options().releases_dir.empty()) {
      return refuse(res, 404, "not_found", "RELEASE_NOT_FOUND", "No such release file.");
    }
    serve_file(res, s.options().releases_dir / name, name.ends_with(".zip") ? "application/zip" : "application/gzip");
  });

  s.route(Method::Get, "/desktop/latest/manifest.json", "desktopManifest", [&s](const Req&, Res& res) {
    if (s.options().releases_dir.empty()) {
      return refuse(res, 404, "not_found", "RELEASE_NOT_FOUND", "No desktop release is published here.");
    }
    // Sent as it lies on disk, unlike the batch tool's manifest, which is put together from the
    // entries.
    serve_file(res, s.options().releases_dir / "desktop" / "latest" / "manifest.json", "application/json");
  });

  // The first group is the version folder and the second the file name. Neither can hold a slash,
  // and the name must begin with a letter or digit, so ".." does not match.
  s.route(Method::Get, R"(/desktop/(v[0-9]+\.[0-9]+\.[0-9]+)/([A-Za-z0-9][A-Za-z0-9._-]*))", "desktopAsset",
          [&s](const Req& req, Res& res) {
            if (s.options().releases_dir.empty()) {
              return refuse(res, 404, "not_found", "RELEASE_NOT_FOUND", "No such release file.");
            }
            serve_file(res, s.options().releases_dir / "desktop" / std::string(req.matches[1]) / std::string(req.matches[2]),
                       "application/octet-stream");
          });
}

}  // namespace tessaro::localcloud
