#pragma once
// The batch tool's releases: the release server's manifest, the release chosen from it and
// the build for this platform.
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace tessaro::cloud {

struct CliReleaseAsset {
  std::string name;  // the text after the URL's last slash
  std::string browser_download_url;
  std::string sha256;
  int64_t size = 0;
};

struct CliReleaseInfo {
  std::string tag_name;
  std::vector<CliReleaseAsset> assets;
};

// "<os>-<arch>" of this build, lower case ("linux-amd64").
std::string cli_platform_key();

// Releases named by "latest" first, then the others, each group in manifest order; the first
// with a build for key wins. The manifest is one JSON value; anything after it is ignored.
Result<CliReleaseInfo> select_cli_release(std::string_view manifest_text, const std::string& key);
// The release server's manifest (https only, redirects included), through select_cli_release.
Result<CliReleaseInfo> fetch_cli_release(const Ctx& ctx);
// The first asset whose lower-cased name contains the lower-cased key.
Result<CliReleaseAsset> find_cli_asset(const std::vector<CliReleaseAsset>& assets, const std::string& key);

// An https address with a host and without user information: the only kind a release is
// downloaded from.
bool is_https_download_url(const std::string& url);

}  // namespace tessaro::cloud
