// Finding the batch tool, asking it for its version and naming its outputs: fake tools written
// here (scripts printing chosen versions or failing) in every place the search looks, and the
// real built `tessaro`.
#include <gtest/gtest.h>

#include <regex>

#include "app/app.h"
#include "app/batch_tool.h"
#include "base/semver.h"
#include "support/test_support.h"

namespace tessaro::app {
namespace {

namespace fs = std::filesystem;

// A scratch home with every search place under it and PATH pointing into it.
struct SearchPlaces {
  testing::TempDir root;
  fs::path install = root / "appdata/tessaro/bin";
  fs::path dev_bin = root / "devbin";
  fs::path prefix_bin = root / "prefix/bin";
  fs::path path_dir = root / "path";
  testing::ScopedEnv home{"HOME", (root / "home").string()};
  testing::ScopedEnv config{"XDG_CONFIG_HOME", (root / "config").string()};
  testing::ScopedEnv lad{"LOCALAPPDATA", (root / "appdata").string()};
  testing::ScopedEnv dev{kDevBinEnv, dev_bin.string()};
  testing::ScopedEnv prefix{kDevPrefixEnv, (root / "prefix").string()};
  testing::ScopedEnv path{"PATH", path_dir.string()};

  static fs::path fake(const fs::path& dir, const std::string& script_body) {
    fs::create_directories(dir);
    auto p = dir / "tessaro";
    testing::write_text(p, "#!/bin/sh\n" + script_body + "\n", 0755);
    return p;
  }
};

TEST(BatchToolSearch, TakesTheFirstPlaceInOrderAndRunsWhatItFound) {
  SearchPlaces s;
  App app;
  auto ctx = Context::background();
  auto install = s.fake(s.install, "echo 'cli-v0.2.25 (install)'");
  auto dev = s.fake(s.dev_bin, "echo 'cli-v0.2.24 (devbin)'");
  auto prefixed = s.fake(s.prefix_bin, "echo 'cli-v0.2.23 (prefix)'");
  auto on_path = s.fake(s.path_dir, "printf '  cli-v0.2.22 (path)  \\n\\n'");

  struct {
    fs::path removed;  // taken away before the step's search
    fs::path found;
    const char* version;
  } steps[] = {{{}, install, "cli-v0.2.25 (install)"},
               {install, dev, "cli-v0.2.24 (devbin)"},
               {dev, prefixed, "cli-v0.2.23 (prefix)"},
               {prefixed, on_path, "cli-v0.2.22 (path)"}};
  for (const auto& step : steps) {
    if (!step.removed.empty()) fs::remove(step.removed);
    auto found = find_cli_binary_path();
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(fs::absolute(*found), step.found);
    EXPECT_TRUE(app.IsCLIInstalled());
    auto version = app.GetCLIVersion(ctx);
    ASSERT_TRUE(version) << version.error().text();
    EXPECT_EQ(*version, step.version);
  }

  // An empty PATH searches nowhere, not the current folder.
  {
    auto here = fs::current_path();
    fs::current_path(s.path_dir);
    testing::ScopedEnv empty_path{"PATH", ""};
    EXPECT_FALSE(app.IsCLIInstalled());
    fs::current_path(here);
  }

  fs::remove(on_path);
  EXPECT_FALSE(app.IsCLIInstalled());
  auto missing = app.GetCLIVersion(ctx);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "CLI not installed (searched install dir, $TESSARO_DEV_BIN, $TESSARO_DEV_PREFIX/bin or ~/.local/bin, and "
            "PATH)");
}

TEST(BatchToolSearch, FoldersNamedLikeTheToolAndUnsetVariablesAreSkipped) {
  SearchPlaces s;
  // A folder in the install place does not count; the next place does.
  fs::create_directories(s.install / "tessaro");
  testing::ScopedEnv no_dev{kDevBinEnv, std::nullopt};
  testing::ScopedEnv no_prefix{kDevPrefixEnv, ""};
  auto home_local = s.fake(s.root / "home/.local/bin", "echo 'cli-v1.0.0 (home)'");
  auto found = find_cli_binary_path();
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(*found, home_local);

  // Without $LOCALAPPDATA the install folder is the user's data folder.
  testing::ScopedEnv no_lad{"LOCALAPPDATA", ""};
  testing::ScopedEnv data{"XDG_DATA_HOME", (s.root / "data").string()};
  EXPECT_EQ(*cli_install_dir(), s.root / "data/tessaro/bin");
  auto installed = s.fake(s.root / "data/tessaro/bin", "echo 'cli-v1.0.1 (data)'");
  EXPECT_EQ(*find_cli_binary_path(), installed);

  // An install folder that cannot be determined is left out of the search, not an error of it.
  testing::ScopedEnv relative{"XDG_DATA_HOME", "relative/data"};
  auto no_dir = cli_install_dir();
  ASSERT_FALSE(no_dir);
  EXPECT_TRUE(no_dir.error().text().starts_with("cannot determine install directory: ")) << no_dir.error().text();
  EXPECT_EQ(*find_cli_binary_path(), home_local);
}

TEST(BatchToolVersion, AFailingToolIsAnErrorNamingIt) {
  SearchPlaces s;
  App app;
  auto tool = s.fake(s.install, "echo 'cli-v0.2.25 (x)'; exit 3");
  auto version = app.GetCLIVersion(Context::background());
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().text(), "failed to get CLI version from " + tool.string() + ": exit status 3");

  // Found but not runnable (no execute permission): still found, the run fails.
  fs::permissions(tool, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(app.IsCLIInstalled());
  auto unrunnable = app.GetCLIVersion(Context::background());
  ASSERT_FALSE(unrunnable);
  EXPECT_TRUE(unrunnable.error().text().starts_with("failed to get CLI version from " + tool.string() + ": "))
      << unrunnable.error().text();
}

TEST(BatchToolVersion, TheRealToolReportsAVersionTheGatesRead) {
  SearchPlaces s;
  App app;
  fs::create_directories(s.install);
  fs::create_symlink(testing::build_dir() / "src/cli/tessaro", s.install / "tessaro");
  auto version = app.GetCLIVersion(Context::background());
  ASSERT_TRUE(version) << version.error().text();
  EXPECT_TRUE(std::regex_match(*version, std::regex(R"(cli-v[0-9]+\.[0-9]+\.[0-9]+ \(.+\))"))) << *version;
  std::string semver = extract_semver(*version);
  EXPECT_TRUE(is_version_at_least(*version, "v" + semver)) << *version;
  EXPECT_FALSE(is_version_at_least(*version, semver + ".0.1"));  // never above itself
}

// The batch gates compare what tools print with fixed minimums.
TEST(BatchToolVersion, GateComparisons) {
  struct {
    const char* printed;
    const char* minimum;
    bool at_least;
  } cases[] = {
      {"cli-v0.2.25 (build 7, abc)", "0.2.25", true},
      {"cli-v0.2.24 (abc)", "0.2.25", false},
      {"cli-v0.2.11(abc)", "0.2.12", false},
      {"cli-v0.10.0", "0.2.25", true},
      {"v0.2.5", "0.2.5", true},
      {"0.2.25.1", "0.2.25", true},
      {"", "0.2.5", false},
      {"cli-v", "0.0.0", false},
      {"cli-v0.2.25-beta", "0.2.25", false},
      {"cli-v0.2", "0.2.25", false},
      {"tessaro 0.2.25", "0.2.5", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_version_at_least(c.printed, c.minimum), c.at_least) << c.printed << " vs " << c.minimum;
  EXPECT_EQ(extract_semver("cli-v0.2.25 (abc)"), "0.2.25");
  EXPECT_EQ(extract_semver("vv1.2"), "v1.2");  // only one "v" goes
}

TEST(BatchOutputPath, Rules) {
  testing::TempDir home;
  testing::ScopedEnv h{"HOME", home.path().string()};
  testing::ScopedEnv c{"XDG_CONFIG_HOME", (home / "config").string()};
  App app;
  struct {
    const char* input;
    const char* folder;
    const char* expected;
  } cases[] = {
      {"/music/a.b.mp3", "", "/music/a.b (clean).mp3"},
      {"/music/a.b.mp3", ".", "/music/a.b (clean).mp3"},
      {"/music/song.flac", "/out", "/out/song (clean).mp3"},
      {"/music/song.flac", "/out/", "/out/song (clean).mp3"},
      {"/music/song", "rel/out", "rel/out/song (clean).mp3"},
      {"/mu.sic/song", "", "/mu.sic/song (clean).mp3"},
      {"song.wav", "", "song (clean).mp3"},
      {"/music/.hidden", "", "/music/ (clean).mp3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(batch_output_path(c.input, c.folder), c.expected) << c.input << " in " << c.folder;
    EXPECT_EQ(app.GetBatchOutputPath(c.input, c.folder, "anything"), c.expected);
  }
}

}  // namespace
}  // namespace tessaro::app
