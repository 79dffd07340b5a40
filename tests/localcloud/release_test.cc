// The release server of the running service: the batch-tool manifest and archives that the
// build produced (target tessaro_release), the desktop update manifest as the editor's update
// check reads it, and a releases folder of our own for ordering and refusals.
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/build_info.h"
#include "base/crypto.h"
#include "base/files.h"
#include "local_service.h"
#include "platform/folders.h"
#include "support/test_support.h"

namespace tessaro::testing {
namespace {

// Leaves everything but the URL at the HttpCall defaults, so no API key is sent: a manifest or
// archive that began to ask for one would fail these tests. The certificate is checked against the
// service's own CA file.
HttpReply get(LocalService& svc, const std::string& url) {
  HttpCall c;
  c.url = url;
  return http(c, svc.ca_file());
}

class Releases : public LocalServiceTest {
 protected:
  // Each test starts the service itself, with the releases folder it serves.
  void SetUp() override {}
  // This name hides the base class's start, so the base is called by its qualified name.
  void start(const fs::path& releases) { LocalServiceTest::start({"--releases", releases.string()}); }
};

TEST_F(Releases, BatchToolArchiveOfTheBuildMatchesItsManifest) {
  start(build_dir() / "releases");
  auto reply = get(*svc, svc->url() + "/manifest.json");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto m = reply.json_body();
  const std::string version = app::build_version();
  EXPECT_EQ(m["latest"], version);
  // For example "linux-amd64", the same spelling that ends an archive's file name before
  // ".tar.gz".
  const std::string key = std::string(platform::os_name()) + "-" + platform::arch_name();
  // Stays null when no platform of this version has the key in its URL. The is_object assertion
  // below then stops the test with the whole manifest printed, before the field checks index into
  // it.
  json platform;
  for (const auto& rel : m["releases"])
    if (rel["version"] == version)
      for (const auto& p : rel["platforms"])
        if (p["url"].get<std::string>().find(key) != std::string::npos) platform = p;
  ASSERT_TRUE(platform.is_object()) << m.dump();
  // A name before :: is looked up among namespaces and types only, so platform::os_name() still
  // reaches the namespace although the local json has the same name.
  EXPECT_EQ(platform["os"], platform::os_name());
  EXPECT_EQ(platform["arch"], platform::arch_name());
  const std::string url = platform["url"];
  EXPECT_EQ(url, svc->url() + "/tessaro-" + version + "-" + key + ".tar.gz");

  auto archive = get(*svc, url);
  ASSERT_EQ(archive.status, 200);
  // Both values are taken from the bytes that arrived, so an archive rebuilt without its manifest
  // entry fails here even if the download itself worked.
  EXPECT_EQ(hex_encode(sha256(archive.body)), platform["sha256"]);
  EXPECT_EQ(static_cast<int64_t>(archive.body.size()), platform["size"].get<int64_t>());
  // A real tar.gz of this build's version.
  ASSERT_TRUE(write_file(tmp / "got.tar.gz", archive.body));
  // With -O tar writes the member to standard output, so the whole VERSION file is compared,
  // including its single newline.
  EXPECT_EQ(run_ok({"tar", "-xzOf", (tmp / "got.tar.gz").string(), "VERSION"}), version + "\n");
  // The batch tool itself, at the archive's root, answering with the same version.
  fs::create_directories(tmp / "x");
  run_ok({"tar", "-xzf", (tmp / "got.tar.gz").string(), "-C", (tmp / "x").string(), "tessaro"});
  const std::string answer = run_ok({(tmp / "x" / "tessaro").string(), "--version"});
  // The answer has the form "cli-VERSION (COMMIT)" and a newline. It is split at the first space,
  // which stays with the second half.
  EXPECT_EQ(answer.substr(0, answer.find(' ')), "cli-" + version) << answer;
  EXPECT_EQ(answer.substr(answer.find(' ')), " (" + std::string(app::build_commit()) + ")\n");
}

TEST_F(Releases, DesktopManifestIsWhatTheUpdateCheckReads) {
  start(build_dir() / "releases");
  auto reply = get(*svc, svc->url() + "/desktop/latest/manifest.json");
  ASSERT_EQ(reply.status, 200);
  EXPECT_LE(reply.body.size(), 4096u);

  // The first two variables lead the update check to this service and its certificate; the other
  // two move the home and config folders into the test's own. They are locals of the test so that
  // they cover both checks below.
  ScopedEnv url("TESSARO_RELEASES_URL", svc->url());
  ScopedEnv ca("TESSARO_CA_FILE", svc->ca_file().string());
  ScopedEnv home("HOME", (tmp / "home").string());
  ScopedEnv config("XDG_CONFIG_HOME", (tmp / "home" / "config").string());
  app::App app;
  // Older than the build's version, so an update must be offered. The result has two layers: the
  // outer one tells whether the check worked, the inner optional whether there is something newer.
  app.app_version = "v0.9.0";
  auto update = app.CheckForAppUpdate(Context::background());
  ASSERT_TRUE(update) << update.error().text();
  ASSERT_TRUE(update->has_value());
  EXPECT_EQ((*update)->version, app::build_version());
  // Being up to date is a success with an empty optional, not an error.
  app.app_version = app::build_version();
  auto same = app.CheckForAppUpdate(Context::background());
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_FALSE(same->has_value());
}

TEST_F(Releases, ManifestOrderAndRefusals) {
  const fs::path dir = tmp / "releases";
  ASSERT_TRUE(make_dirs(dir));
  // Writes an archive and, beside it, its entry under the same name plus ".json". An assertion
  // failing in here leaves only the lambda, not the test.
  auto publish = [&](const std::string& version, const std::string& key, json overrides = json::object()) {
    const std::string file = "tessaro-" + version + "-" + key + ".tar.gz";
    const std::string bytes = "archive " + file;
    ASSERT_TRUE(write_file(dir / file, bytes));
    json entry = {{"version", version}, {"released_at", "2026-12-01T00:00:00Z"}, {"os", "linux"}, {"arch", "amd64"},
                  {"file", file}, {"sha256", hex_encode(sha256(bytes))}, {"size", bytes.size()}};
    // Overrides go in last, after hash and size were computed from the real bytes, so a bad entry
    // is wrong in just the named field.
    entry.update(overrides);
    ASSERT_TRUE(write_file(dir / (file + ".json"), entry.dump()));
  };
  publish("v1.9.0", "linux-amd64");
  // As text "v1.10.0" sorts before "v1.9.0", so a plain string comparison would name the wrong
  // release as latest.
  publish("v1.10.0", "linux-amd64");
  publish("v1.10.0", "windows-amd64", {{"os", "windows"}});
  // Entries that describe something else than the archive beside them are not listed.
  publish("v2.0.0", "linux-amd64", {{"sha256", "not-hex"}});
  publish("v3.0.0", "linux-amd64", {{"file", "../../data/api-key"}});
  publish("v4.0.0", "linux-amd64", {{"version", "4.0.0"}});
  // This version and the three refused above are higher than v1.10.0, so if one were listed it
  // would also show up as "latest".
  ASSERT_TRUE(write_file(dir / "tessaro-v5.0.0-linux-amd64.tar.gz", "no entry"));
  start(dir);

  auto m = get(*svc, svc->url() + "/manifest.json").json_body();
  EXPECT_EQ(m["latest"], "v1.10.0");
  // The two v1.10.0 archives share one release with two platforms, which leaves two releases,
  // newest first.
  ASSERT_EQ(m["releases"].size(), 2u) << m.dump();
  EXPECT_EQ(m["releases"][0]["version"], "v1.10.0");
  EXPECT_EQ(m["releases"][0]["platforms"].size(), 2u);
  EXPECT_EQ(m["releases"][1]["version"], "v1.9.0");
  EXPECT_EQ(get(*svc, m["releases"][1]["platforms"][0]["url"]).body, "archive tessaro-v1.9.0-linux-amd64.tar.gz");

  struct Case {
    std::string path;
    long status;
  };
  // The ".json" entry exists in the folder and still must not be served. The encoded slashes reach
  // the service as written, where a plain "../" could be folded away by the client. The last path
  // is missing because this folder holds no desktop files.
  for (const auto& c : std::vector<Case>{{"/tessaro-v9.9.9-linux-amd64.tar.gz", 404},
                                         {"/tessaro-v1.9.0-linux-amd64.tar.gz.json", 404},
                                         {"/tessaro-..%2F..%2Fdata%2Fapi-key", 404},
                                         {"/desktop/v1.0.0/..%2F..%2Fdata%2Fapi-key", 404},
                                         {"/desktop/latest/manifest.json", 404}}) {
    auto r = get(*svc, svc->url() + c.path);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
  }

  // The release routes take the generic faults like every named endpoint.
  ASSERT_EQ(svc->control("POST", "/control/faults", {{"endpoint", "manifest"}, {"status", 503}}).status, 200);
  // The rule names no count and is used up by one request, so the next one gets the manifest
  // again.
  EXPECT_EQ(get(*svc, svc->url() + "/manifest.json").status, 503);
  EXPECT_EQ(get(*svc, svc->url() + "/manifest.json").status, 200);
}

}  // namespace
}  // namespace tessaro::testing
