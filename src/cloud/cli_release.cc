/*
 * Finds the command-line release to download for a platform. fetch_cli_release gets the manifest
 * over https and hands its text to select_cli_release, which parses it, puts the release named as
 * latest first and returns the first one with an asset for the platform key. Parsing tolerates
 * absent and null members but refuses wrong types, so one badly typed member fails the whole
 * manifest. is_https_download_url is the check the manifest's own address must pass before any
 * request is made.
 */
#include "cloud/cli_release.h"

#include <sstream>

#include "base/json_decode.h"
#include "base/text.h"
#include "cloud/endpoints.h"
#include "cloud/http_client.h"
#include "platform/folders.h"

namespace tessaro::cloud {

namespace {

struct ManifestPlatform {
  std::string url, sha256;
  int64_t size = 0;
};
struct ManifestRelease {
  std::string version;
  std::vector<ManifestPlatform> platforms;
};
struct Manifest {
  std::string latest;
  std::vector<ManifestRelease> releases;
};

// Members absent or null keep their zero value; a member of the wrong type is an error.
Result<> member(const json& obj, const char* key, auto& out) {
  if (!obj.contains(key)) return {};
  auto r = decode(obj[key], out);
  if (!r) return fail(errorf("%s: %w", {key, r.error()}));
  return {};
}

Result<> require_object(const json& j, const char* what) {
  if (j.is_object()) return {};
  return fail(format("cannot decode %s into %s", {j.type_name(), what}));
}

Result<Manifest> read_manifest(std::string_view text) {
  json doc;
  try {
    std::istringstream in{std::string(text)};
    in >> doc;  // one value; what follows it is not read
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  Manifest m;
  // A null document counts as an empty manifest; the selection then reports that there is no
  // binary for the platform.
  if (doc.is_null()) return m;
  if (auto r = require_object(doc, "manifest"); !r) return fail(r.error());
  if (auto r = member(doc, "latest", m.latest); !r) return fail(r.error());
  if (!doc.contains("releases") || doc["releases"].is_null()) return m;
  if (!doc["releases"].is_array()) return fail(type_mismatch(doc["releases"], "release list"));
  for (const auto& rj : doc["releases"]) {
    ManifestRelease rel;
    // A null release still gets an entry, with no version and no platforms, so it cannot match a
    // key.
    if (!rj.is_null()) {
      if (auto r = require_object(rj, "release"); !r) return fail(r.error());
      // Decoded only so that a wrong type is refused; the value is dropped. The same goes for os
      // and arch below, as matching goes by the asset's name.
      std::string released_at;
      if (auto r = member(rj, "version", rel.version); !r) return fail(r.error());
      if (auto r = member(rj, "released_at", released_at); !r) return fail(r.error());
      if (rj.contains("platforms") && !rj["platforms"].is_null()) {
        if (!rj["platforms"].is_array()) return fail(type_mismatch(rj["platforms"], "platform list"));
        for (const auto& pj : rj["platforms"]) {
          ManifestPlatform p;
          std::string os, arch;
          if (!pj.is_null()) {
            if (auto r = require_object(pj, "platform"); !r) return fail(r.error());
            for (auto [key, out] : {std::pair{"os", &os}, {"arch", &arch}, {"url", &p.url}, {"sha256", &p.sha256}})
              if (auto r = member(pj, key, *out); !r) return fail(r.error());
            if (auto r = member(pj, "size", p.size); !r) return fail(r.error());
          }
          rel.platforms.push_back(std::move(p));
        }
      }
    }
    m.releases.push_back(std::move(rel));
  }
  return m;
}

std::vector<CliReleaseAsset> cli_release_assets(const ManifestRelease& rel) {
  std::vector<CliReleaseAsset> out;
  for (const auto& p : rel.platforms) {
    // The asset's name is what follows the last slash of its URL: "a/b/tool-linux-x64" gives
    // "tool-linux-x64", and a URL without a slash is taken whole.
    auto slash = p.url.rfind('/');
    out.push_back({slash == std::string::npos ? p.url : p.url.substr(slash + 1), p.url, p.sha256, p.size});
  }
  return out;
}

}  // namespace

std::string cli_platform_key() { return to_lower(std::string(platform::os_name()) + "-" + platform::arch_name()); }

// Looks for the key anywhere in the name, ignoring case, so "Linux-X64" finds
// "tool-linux-x64.tar.gz". The first match in manifest order wins.
Result<CliReleaseAsset> find_cli_asset(const std::vector<CliReleaseAsset>& assets, const std::string& key) {
  const std::string want = to_lower(key);
  for (const auto& a : assets)
    if (to_lower(a.name).find(want) != std::string::npos) return a;
  return fail(format("no asset matching %q found", {key}));
}

Result<CliReleaseInfo> select_cli_release(std::string_view manifest_text, const std::string& key) {
  auto m = read_manifest(manifest_text);
  if (!m) return fail(errorf("failed to parse CLI manifest: %w", {m.error()}));
  // The pointers refer into m->releases, which must not change while they are in use. With latest
  // "2.0" and releases 1.8, 2.0, 1.9 the order is 2.0, 1.8, 1.9, so an older release serves a
  // platform the latest has no asset for.
  std::vector<const ManifestRelease*> order;
  if (!m->latest.empty())
    for (const auto& r : m->releases)
      if (r.version == m->latest) order.push_back(&r);
  for (const auto& r : m->releases)
    if (m->latest.empty() || r.version != m->latest) order.push_back(&r);
  for (const ManifestRelease* r : order) {
    auto assets = cli_release_assets(*r);
    // The result carries all assets of the chosen release, so a caller still has to pick its own
    // with find_cli_asset.
    if (find_cli_asset(assets, key)) return CliReleaseInfo{r->version, std::move(assets)};
  }
  return fail(format("no CLI binary found for platform %q in manifest", {key}));
}

Result<CliReleaseInfo> fetch_cli_release(const Ctx& ctx) {
  HttpRequest req;
  req.url = trim_trailing_slashes(releases_base_url()) + "/manifest.json";
  // The manifest carries the digests that let a download run: over plain http anyone on the
  // way could name other bytes, so it is refused as the downloads are.
  if (!is_https_download_url(req.url))
    return fail(format("failed to fetch CLI manifest from %s: the release server must be reached over https",
                       {req.url}));
  // The check above sees only the first address; as redirects are followed, the request itself
  // carries the https demand too.
  req.https_only = true;
  req.follow_redirects = true;
  auto resp = http_do(ctx, req);
  if (!resp) return fail(errorf("failed to fetch CLI manifest from %s: %w", {req.url, resp.error()}));
  if (resp->status != 200) return fail(format("manifest request returned %d: %s", {resp->status, resp->body}));
  return select_cli_release(resp->body, cli_platform_key());
}

// Accepts a URL only with the scheme https, in upper or lower case, and a host that is not empty.
bool is_https_download_url(const std::string& url) {
  const auto colon = url.find("://");
  if (colon == std::string::npos || to_lower(url.substr(0, colon)) != "https") return false;
  const std::string rest = url.substr(colon + 3);
  // The authority ends at the first slash, question mark or hash, or at the end of the URL. One
  // with an @ is refused, because the text before it is user information and not the host.
  const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string::npos) return false;
  // An IPv6 address has colons of its own, so a bracketed host is cut after the closing bracket:
  // "[::1]:443" gives "[::1]". If that bracket is missing, npos + 1 wraps to 0 and the empty host
  // is refused, as it is for ":443".
  const std::string host = authority.front() == '[' ? authority.substr(0, authority.find(']') + 1)
                                                    : authority.substr(0, authority.find(':'));
  return !host.empty() && host != "[]";
}

}  // namespace tessaro::cloud
