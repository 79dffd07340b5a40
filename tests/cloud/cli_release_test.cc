// Choosing the batch tool's release and build from the release manifest, and the rule for
// the addresses a build is downloaded from.
#include <gtest/gtest.h>

#include "cloud/cli_release.h"
#include "support/test_support.h"

namespace tessaro::cloud {
namespace {

TEST(CliRelease, ChoosesTheLatestReleaseWithABuildForThePlatform) {
  const std::string key = "linux-amd64";
  // "os" and "arch" are deliberately useless values: a match on linux-amd64 can only come from the
  // file name in the URL. That name also becomes the asset's name.
  auto build = [](const std::string& name) {
    return json{{"os", "x"}, {"arch", "y"}, {"url", "https://r.example/d/" + name}, {"sha256", "ab"}, {"size", 1}};
  };
  json win = build("tessaro-v0.2.26-windows-amd64.zip");
  struct {
    const char* what;
    json manifest;
    std::string tag;    // empty: an error
    std::string asset;  // or the error
  } cases[] = {
      {"latest has no build here: the first in order that has one",
       {{"latest", "v0.2.26"},
        {"releases",
         {{{"version", "v0.2.24"}, {"platforms", {build("tessaro-v0.2.24-linux-amd64.tar.gz")}}},
          {{"version", "v0.2.26"}, {"platforms", {win}}},
          {{"version", "v0.2.25"}, {"platforms", {build("tessaro-v0.2.25-linux-amd64.tar.gz")}}}}}},
       "v0.2.24", "tessaro-v0.2.24-linux-amd64.tar.gz"},
      {"latest comes first",
       {{"latest", "v0.2.25"},
        {"releases",
         {{{"version", "v0.2.24"}, {"platforms", {build("tessaro-v0.2.24-linux-amd64.tar.gz")}}},
          {{"version", "v0.2.25"}, {"platforms", {win, build("tessaro-cli-Linux-AMD64.ZIP")}}}}}},
       "v0.2.25", "tessaro-cli-Linux-AMD64.ZIP"},
      {"no latest: manifest order",
       {{"releases", {{{"version", "v0.1.0"}, {"platforms", {build("a-linux-amd64.zip")}}},
                      {{"version", "v0.2.0"}, {"platforms", {build("b-linux-amd64.zip")}}}}}},
       "v0.1.0", "a-linux-amd64.zip"},
      {"no build anywhere",
       {{"latest", "v0.2.26"}, {"releases", {{{"version", "v0.2.26"}, {"platforms", {win}}}}}},
       "", "no CLI binary found for platform \"linux-amd64\" in manifest"},
      {"a release list of the wrong type", {{"releases", "v1"}}, "",
       "failed to parse CLI manifest: cannot decode string into release list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // What follows the one JSON value is not read.
    auto got = select_cli_release(c.manifest.dump() + "\n<trailing>", key);
    // In an error case the asset column holds the expected message, compared in full.
    if (c.tag.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.asset);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->tag_name, c.tag);
    // The release keeps its list of assets, so the build is picked by a second call with the same
    // key. In the "latest comes first" case it has to pass over the Windows build and match
    // "Linux-AMD64" regardless of case.
    auto asset = find_cli_asset(got->assets, key);
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->name, c.asset);
    EXPECT_EQ(asset->browser_download_url, "https://r.example/d/" + c.asset);
  }
  // An empty list is an ordinary error, not a crash.
  auto none = find_cli_asset({}, "linux-amd64");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no asset matching \"linux-amd64\" found");
}

// The scheme is compared without regard to case, and a port or a bracketed IPv6 host is allowed.
// An empty host, a user name before the host and an address without a scheme are refused along
// with the other schemes.
TEST(CliRelease, OnlyHttpsAddressesWithAHostAreDownloaded) {
  struct {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://127.0.0.1:8443/tessaro-v1.0.0-linux-amd64.tar.gz", true},
      {"HTTPS://releases.example/x.tar.gz", true},
      {"https://[::1]:9/x", true},
      {"http://releases.example/x.tar.gz", false},
      {"ftp://releases.example/x.tar.gz", false},
      {"https:///x.tar.gz", false},
      {"https://user@releases.example/x", false},
      {"//releases.example/x.tar.gz", false},
      {"tessaro.tar.gz", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_https_download_url(c.url), c.ok) << c.url;
}

// The override's trailing slash must not double up: ".../" becomes ".../manifest.json" in the
// message.
TEST(CliRelease, TheManifestIsOnlyFetchedOverHttps) {
  // Nothing listens on port 9: the refusal comes before any connection is tried.
  testing::ScopedEnv url("TESSARO_RELEASES_URL", "http://127.0.0.1:9/");
  auto r = fetch_cli_release(Context::background());
  ASSERT_FALSE(r);
  // A connection attempt would fail with a different text, so the full comparison also proves that
  // the scheme was checked first.
  EXPECT_EQ(r.error().text(), "failed to fetch CLI manifest from http://127.0.0.1:9/manifest.json: the release "
                              "server must be reached over https");
}

}  // namespace
}  // namespace tessaro::cloud
