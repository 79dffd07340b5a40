// Whether a newer desktop release is on the release server.
#include "app/app.h"
#include "app/build_info.h"
#include "app/desktop_manifest.h"
#include "app/process_state.h"
#include "base/semver.h"
#include "base/text.h"
#include "cloud/endpoints.h"
#include "cloud/http_client.h"
#include "platform/folders.h"

namespace tessaro::app {

// The name returned becomes the last part of the download address, so it must match the published
// file exactly. A pair not listed, such as linux/arm64, is an error.
Result<std::string> app_update_asset_name(const std::string& os, const std::string& arch) {
  if (os == "windows" && arch == "amd64") return std::string("tessaro-editor-amd64-installer.exe");
  if (os == "darwin" && arch == "arm64") return std::string("tessaro-editor-macos-arm64.dmg");
  if (os == "darwin" && arch == "amd64") return std::string("tessaro-editor-macos-intel.dmg");
  if (os == "linux" && arch == "amd64") return std::string("tessaro-editor-linux-amd64.tar.gz");
  return fail(format("desktop updates are not available for %s/%s", {os, arch}));
}

// An empty optional means there is nothing newer, while an error means the check could not be
// made. The build and platform checks come before the request, so a development build or an
// unsupported platform sends nothing.
Result<std::optional<AppUpdate>> App::CheckForAppUpdate(const Ctx& ctx) {
  std::string version = app_version;
  if (!is_release_version(version))
    return fail(format("update checks are unavailable for this development build (%s)", {version}));
  auto asset = app_update_asset_name(platform::os_name(), platform::arch_name());
  if (!asset) return fail(asset.error());
  auto call = Context::with_timeout(ctx ? ctx : Context::background(), std::chrono::seconds(10));
  std::string base = cloud::releases_base_url();
  cloud::HttpRequest req;
  req.url = base + "/desktop/latest/manifest.json";
  req.follow_redirects = true;
  // The extra byte leaves room for a manifest over the limit to be told from one exactly at it.
  req.body_limit = kMaxDesktopManifest + 1;
  auto resp = cloud::http_do(call, req);
  if (!resp) return fail(errorf("check for desktop updates: %w", {resp.error()}));
  if (resp->status != 200) return fail(format("check for desktop updates: manifest returned HTTP %d", {resp->status}));
  auto decoded = decode_desktop_manifest(resp->body);
  if (!decoded) return fail(decoded.error());
  const std::string& latest = *decoded;
  // The installed version goes first: 1.5.0 against a latest of 1.4.0 gives no update, so an older
  // release is not offered. With 1.4.0 installed and 1.5.0 latest on linux/amd64, the address ends
  // in /desktop/1.5.0/tessaro-editor-linux-amd64.tar.gz.
  if (is_version_at_least(version, latest)) return std::optional<AppUpdate>();
  return std::optional<AppUpdate>(AppUpdate{latest, format("%s/%s/%s", {base + "/desktop", latest, *asset})});
}

}  // namespace tessaro::app
