// Installing and updating the batch tool from the real local service: archives written here
// (small shell-script tools that print chosen versions) or the build's own release, published
// in a releases folder the service serves, and manifests changed through its fault rules.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <regex>
#include <thread>

#include "app/app.h"
#include "app/batch_registry.h"
#include "app/batch_tool.h"
#include "app/build_info.h"
#include "app/cli_install.h"
#include "base/crypto.h"
#include "cloud/cli_release.h"
#include "base/file.h"
#include "base/files.h"
#include "bridge/in_process.h"
#include "local_service.h"
#include "platform/folders.h"
#include "support/test_support.h"

namespace tessaro::testing {
namespace {

struct Member {
  std::string path;
  std::string data;
  enum Kind { kFile, kSymlink, kHardlink } kind = kFile;
  unsigned perms = 0755;
};

// A tar.gz, or a zip when the name ends in ".zip", holding exactly the members given.
void write_archive(const fs::path& out, const std::vector<Member>& members) {
  archive* a = archive_write_new();
  if (out.string().ends_with(".zip")) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  ASSERT_EQ(archive_write_open_filename(a, out.c_str()), ARCHIVE_OK);
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.path.c_str());
    archive_entry_set_perm(e, m.perms);
    if (m.kind == Member::kSymlink) {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, m.data.c_str());
    } else if (m.kind == Member::kHardlink) {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_hardlink(e, m.data.c_str());
    } else {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
    }
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
    if (m.kind == Member::kFile) archive_write_data(a, m.data.data(), m.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

std::string tool_script(const std::string& printed, int status = 0) {
  return "#!/bin/sh\necho '" + printed + "'\nexit " + std::to_string(status) + "\n";
}

// The whole text, or its start when the pattern ends in '*'.
bool matches(const std::string& text, const std::string& pattern) {
  if (pattern.ends_with('*')) return text.starts_with(pattern.substr(0, pattern.size() - 1));
  return text == pattern;
}

std::string read_all(const fs::path& p) { return read_file(p).value_or("<unreadable>"); }

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// InstallCLI with its version dropped, to be compared with an update's result.
Result<> install_only(app::App& app, const Ctx& ctx) {
  auto v = app.InstallCLI(ctx);
  if (!v) return fail(v.error());
  return {};
}

class Events : public bridge::EventSink {
 public:
  void emit(const std::string& name, const json& data) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(name, data);
    arrived_.notify_all();
  }
  // Whether an event of that name has come, waiting up to a minute for it.
  bool wait_for(const std::string& name) {
    std::unique_lock lock(mu_);
    return arrived_.wait_for(lock, std::chrono::minutes(1), [&] {
      return std::any_of(events_.begin(), events_.end(), [&](const auto& e) { return e.first == name; });
    });
  }
  std::vector<std::string> texts(const std::string& name) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [n, d] : events_)
      if (n == name) out.push_back(d.get<std::string>());
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<std::pair<std::string, json>> events_;
};

class CliInstall : public LocalServiceTest {
 protected:
  void SetUp() override {}  // each test serves its own releases folder

  void serve(const fs::path& releases = {}) {
    fs::create_directories(tmp_dir);
    LocalServiceTest::start({"--releases", (releases.empty() ? this->releases : releases).string()});
    env_.emplace_back(std::make_unique<ScopedEnv>("TESSARO_RELEASES_URL", svc->url()));
    env_.emplace_back(std::make_unique<ScopedEnv>("TESSARO_CA_FILE", svc->ca_file().string()));
    // Only now: the service keeps its own temporary files elsewhere.
    env_.emplace_back(std::make_unique<ScopedEnv>("TMPDIR", tmp_dir.string()));
    app = std::make_unique<app::App>();
    app->attach_shell(events);
    app->bind(table);
    bridge = std::make_shared<bridge::InProcessBridge>(table);
  }

  // Publishes an archive of the given members as release `tag` for this platform.
  std::string publish(const std::string& tag, const std::vector<Member>& members, const std::string& ext = ".tar.gz") {
    fs::create_directories(releases);
    const std::string name = "tessaro-" + tag + "-" + key + ext;
    write_archive(releases / name, members);
    auto bytes = read_file(releases / name);
    EXPECT_TRUE(bytes);
    json entry = {{"version", tag},
                  {"released_at", "2026-12-01T00:00:00Z"},
                  {"os", platform::os_name()},
                  {"arch", platform::arch_name()},
                  {"file", name},
                  {"sha256", hex_encode(sha256(*bytes))},
                  {"size", static_cast<int64_t>(bytes->size())}};
    EXPECT_TRUE(write_file(releases / (name + ".json"), entry.dump()));
    return name;
  }
  std::string publish_tool(const std::string& tag, const std::string& printed, int status = 0) {
    return publish(tag, {{"tessaro", tool_script(printed, status)}});
  }

  // The next manifest the service sends, changed by `edit`.
  void next_manifest(const std::function<void(json&)>& edit) {
    HttpCall c;
    c.url = svc->url() + "/manifest.json";
    json m = http(c, svc->ca_file()).json_body();
    edit(m);
    auto r = svc->control("POST", "/control/faults", {{"endpoint", "manifest"}, {"status", 200}, {"body", m}});
    ASSERT_EQ(r.status, 200) << r.body;
  }

  fs::path install_tool(const std::string& script) {
    fs::create_directories(install);
    write_text(install / "tessaro", script, 0755);
    return install / "tessaro";
  }

  // Nothing of an installation is left behind: no download folder, no staging file, no
  // roll-back copy.
  void expect_no_leftovers() {
    EXPECT_EQ(names_in(tmp_dir), std::vector<std::string>{});
    for (const auto& n : names_in(install)) EXPECT_EQ(n, "tessaro");
  }

  const std::string key = cloud::cli_platform_key();
  fs::path releases = tmp / "releases";
  fs::path tmp_dir = tmp / "t";
  fs::path install = tmp / "appdata/tessaro/bin";
  ScopedEnv home{"HOME", (tmp / "home").string()};
  ScopedEnv config{"XDG_CONFIG_HOME", (tmp / "home/config").string()};
  ScopedEnv lad{"LOCALAPPDATA", (tmp / "appdata").string()};
  ScopedEnv no_dev{"TESSARO_DEV_BIN", std::nullopt};
  ScopedEnv prefix{"TESSARO_DEV_PREFIX", (tmp / "prefix").string()};
  ScopedEnv path{"PATH", "/usr/bin:/bin"};
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::unique_ptr<app::App> app;
  bridge::MethodTable table;
  std::shared_ptr<bridge::InProcessBridge> bridge;
  Ctx ctx = Context::background();
};

TEST_F(CliInstall, InstallsTheBuildsOwnToolFromTheServedManifestAndKeepsIt) {
  serve(build_dir() / "releases");
  // As the settings screen calls it: by name, without arguments.
  auto installed = bridge->call("main.App.InstallCLI", json::array());
  ASSERT_TRUE(installed.ok()) << installed.error;
  std::optional<std::string> version = installed.result.get<std::string>();
  EXPECT_TRUE(std::regex_match(*version, std::regex("cli-" + std::string(app::build_version()) + R"( \(.+\))"))) << *version;
  // The installed program is the real tool and answers as the installation said.
  EXPECT_EQ(*app->GetCLIVersion(ctx), *version);
  EXPECT_EQ(*app::find_cli_binary_path(), install / "tessaro");
  const std::string asset = "tessaro-" + std::string(app::build_version()) + "-" + key + ".tar.gz";
  EXPECT_EQ(events->texts("cli:install:status"),
            (std::vector<std::string>{"Checking for latest release...", "Downloading " + asset + "...",
                                      "Verifying checksum...", "Extracting...", "Verifying installation...",
                                      "Installed " + *version}));
  expect_no_leftovers();

  // The same release again is no update. The interface asks at start, by the method's id.
  auto stamp = lstat_path(install / "tessaro");
  auto update = bridge->call(bridge::fnv1a32("main.App.UpdateInstalledCLI"), json::array());
  ASSERT_TRUE(update.ok()) << update.error;
  EXPECT_TRUE(update.result.is_null());
  EXPECT_EQ(events->texts("cli:updated"), std::vector<std::string>{});
  EXPECT_EQ(lstat_path(install / "tessaro")->id, stamp->id);
}

// Every refusal leaves the installed tool as it was and nothing behind.
TEST_F(CliInstall, RefusedReleasesLeaveTheInstalledToolAlone) {
  const std::string tag = "v0.2.30";
  const std::string good = tool_script("cli-v0.2.30 (test)");
  struct Case {
    const char* what;
    std::vector<Member> members;
    std::function<void(json&)> manifest;  // changes the served manifest, when set
    std::string error;                     // the whole error, or its start when it ends in '*'
  };
  const std::string zeros(64, '0');
  const std::vector<Case> cases = {
      {"no digest", {{"tessaro", good}}, [](json& m) { m["releases"][0]["platforms"][0]["sha256"] = ""; },
       "CLI release v0.2.30 has no checksum for " + key},
      {"http download",
       {{"tessaro", good}},
       [](json& m) {
         auto& url = m["releases"][0]["platforms"][0]["url"];
         url = "http" + url.get<std::string>().substr(5);
       },
       "CLI release v0.2.30 has no https download for " + key + ": \"http://*"},
      {"checksum mismatch",
       {{"tessaro", good}},
       [&](json& m) { m["releases"][0]["platforms"][0]["sha256"] = zeros; },
       "checksum verification failed: sha256 mismatch for CLI release v0.2.30 (tessaro-v0.2.30-" + key +
           ".tar.gz): expected " + zeros + ", got *"},
      {"climbing entry", {{"../tessaro", good}}, nullptr,
       "extraction failed: archive entry \"../tessaro\" has an unsafe path"},
      {"absolute entry", {{"README", "x"}, {(tmp / "appdata/tessaro/evil").string(), good}}, nullptr,
       "extraction failed: archive entry \"" + (tmp / "appdata/tessaro/evil").string() + "\" has an unsafe path"},
      {"link named like the tool", {{"tessaro", "/bin/sh", Member::kSymlink}}, nullptr,
       "extraction failed: binary \"tessaro\" not found in archive"},
      {"hard link named like the tool", {{"other", good}, {"bin/tessaro", "other", Member::kHardlink}}, nullptr,
       "extraction failed: binary \"tessaro\" not found in archive"},
      {"name in another case", {{"Tessaro", good}}, nullptr,
       "extraction failed: binary \"tessaro\" not found in archive"},
      {"empty program", {{"tessaro", ""}}, nullptr, "extraction failed: extracted binary is empty"},
      {"fails its version check", {{"tessaro", tool_script("cli-v0.2.30", 3)}}, nullptr,
       "downloaded CLI failed its version check (the installed CLI was left unchanged): .tessaro-staged-*"},
      {"prints nothing", {{"tessaro", "#!/bin/sh\necho\n"}}, nullptr,
       "downloaded CLI failed its version check (the installed CLI was left unchanged): .tessaro-staged-*"},
  };
  serve();
  const std::string old_tool = tool_script("cli-v0.2.10 (old)");
  for (const auto& c : cases) {
    // The manifest's checks on both paths; what the archive holds goes through the same steps
    // on both, so the installation alone shows it.
    for (bool update : c.manifest ? std::vector<bool>{false, true} : std::vector<bool>{false}) {
      SCOPED_TRACE(std::string(c.what) + (update ? " (update)" : " (install)"));
      fs::remove_all(releases);
      publish(tag, c.members);
      if (c.manifest) next_manifest(c.manifest);
      install_tool(old_tool);
      events->clear();
      Result<> r = update ? app->UpdateInstalledCLI(ctx) : install_only(*app, ctx);
      ASSERT_FALSE(r);
      EXPECT_TRUE(matches(r.error().text(), c.error)) << r.error().text();
      EXPECT_EQ(read_all(install / "tessaro"), old_tool);
      EXPECT_EQ(events->texts("cli:updated"), std::vector<std::string>{});
      expect_no_leftovers();
      // Nothing landed beside the install folder or anywhere else under the scratch folder.
      EXPECT_EQ(names_in(tmp / "appdata/tessaro"), std::vector<std::string>{"bin"});
      EXPECT_EQ(names_in(tmp / "appdata"), std::vector<std::string>{"tessaro"});
    }
  }
}

TEST_F(CliInstall, TheProgramIsFoundByItsLastPathElementInTarAndZip) {
  serve();
  struct Case {
    std::string ext;
    std::vector<Member> members;
  } cases[] = {
      {".tar.gz", {{"README", "read me"}, {"bin/tessaro", tool_script("cli-v0.2.31 (x)")}}},
      {".zip", {{"tessaro-v0.2.31/bin/tessaro", tool_script("cli-v0.2.31 (x)")}, {"tessaro", "second"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    fs::remove_all(releases);
    fs::remove_all(install);
    publish("v0.2.31", c.members, c.ext);
    auto version = app->InstallCLI(ctx);
    ASSERT_TRUE(version) << version.error().text();
    EXPECT_EQ(*version, "cli-v0.2.31 (x)");
    EXPECT_EQ(read_all(install / "tessaro"), tool_script("cli-v0.2.31 (x)"));
    EXPECT_EQ(*file_mode(install / "tessaro") & 0777, 0755u);
    expect_no_leftovers();
  }
}

TEST_F(CliInstall, UpdateReplacesOnlyAnOlderInstalledTool) {
  serve();
  publish_tool("v0.2.25", "cli-v0.2.25 (new)");
  struct Case {
    const char* what;
    std::optional<std::string> installed;  // the installed program's script; none: not installed
    bool updated;
  } cases[] = {
      {"older", tool_script("cli-v0.2.24 (old)"), true},
      {"the same, with a build note", tool_script("cli-v0.2.25 (build 9, abc)"), false},
      {"newer", tool_script("cli-v0.3.0"), false},
      {"a development build", tool_script("dev build"), false},
      {"nothing printed", tool_script(""), false},
      {"not installed", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(install);
    if (c.installed) install_tool(*c.installed);
    events->clear();
    auto r = app->UpdateInstalledCLI(ctx);
    ASSERT_TRUE(r) << r.error().text();
    if (c.updated) {
      EXPECT_EQ(read_all(install / "tessaro"), tool_script("cli-v0.2.25 (new)"));
      EXPECT_EQ(events->texts("cli:updated"), std::vector<std::string>{"cli-v0.2.25 (new)"});
    } else {
      EXPECT_EQ(events->texts("cli:updated"), std::vector<std::string>{});
      if (c.installed) EXPECT_EQ(read_all(install / "tessaro"), *c.installed);
      else EXPECT_FALSE(path_exists(install / "tessaro"));
    }
    // An update sends no progress texts.
    EXPECT_EQ(events->texts("cli:install:status"), std::vector<std::string>{});
    expect_no_leftovers();
  }

  // A link in the install folder is left alone, and so is what it points to.
  fs::remove_all(install);
  fs::create_directories(install);
  write_text(tmp / "elsewhere", tool_script("cli-v0.2.1"), 0755);
  fs::create_symlink(tmp / "elsewhere", install / "tessaro");
  ASSERT_TRUE(app->UpdateInstalledCLI(ctx));
  EXPECT_TRUE(fs::is_symlink(install / "tessaro"));
  EXPECT_EQ(read_all(tmp / "elsewhere"), tool_script("cli-v0.2.1"));

  // A release tag that is not a version, and a build that is not the release it claims.
  fs::remove(install / "tessaro");
  install_tool(tool_script("cli-v0.2.1"));
  next_manifest([](json& m) { m["releases"][0]["version"] = "0.2.25"; });
  auto bad_tag = app->UpdateInstalledCLI(ctx);
  ASSERT_FALSE(bad_tag);
  EXPECT_EQ(bad_tag.error().text(), "invalid CLI release version \"0.2.25\"");
  fs::remove_all(releases);
  publish_tool("v0.2.25", "cli-v0.2.26 (other)");
  auto other = app->UpdateInstalledCLI(ctx);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(),
            "failed to replace the installed CLI (it was left unchanged): expected CLI v0.2.25, downloaded "
            "\"cli-v0.2.26 (other)\"");
  EXPECT_EQ(read_all(install / "tessaro"), tool_script("cli-v0.2.1"));
  expect_no_leftovers();
}

TEST_F(CliInstall, AnUpdateNeverReplacesTheToolUnderABatchOrAnInstallation) {
  serve();
  publish_tool("v0.2.25", "cli-v0.2.25 (new)");
  const std::string old_tool = tool_script("cli-v0.2.20 (old)");
  install_tool(old_tool);

  ASSERT_TRUE(app::process_batch_registry().reserve("run-1"));
  auto during_batch = app->UpdateInstalledCLI(ctx);
  app::process_batch_registry().clear_pending("run-1");
  ASSERT_FALSE(during_batch);
  EXPECT_EQ(during_batch.error().text(), "failed to replace the installed CLI (it was left unchanged): a batch is in progress");
  EXPECT_EQ(read_all(install / "tessaro"), old_tool);
  expect_no_leftovers();

  {
    std::lock_guard installing(app::cli_install_lock());
    auto during_install = std::async(std::launch::async, [&] { return app->UpdateInstalledCLI(ctx); }).get();
    ASSERT_FALSE(during_install);
    EXPECT_EQ(during_install.error().text(),
              "failed to replace the installed CLI (it was left unchanged): another CLI installation is in progress");
  }
  EXPECT_EQ(read_all(install / "tessaro"), old_tool);

  // Once both are free, the same update goes through.
  ASSERT_TRUE(app->UpdateInstalledCLI(ctx));
  EXPECT_EQ(read_all(install / "tessaro"), tool_script("cli-v0.2.25 (new)"));
  expect_no_leftovers();
}

// A batch start with a tool too old for the run: the upgrade goes through the real installer
// and the served release, and what the start does after it follows the gates.
TEST_F(CliInstall, ABatchStartUpgradesATooOldToolOrSaysWhatIsMissing) {
  serve();
  // A tool that answers its version and, when started for a run, notes its arguments.
  auto tool = [&](const std::string& version) {
    return "#!/bin/sh\nif [ \"$1\" = --version ]; then echo '" + version + "'; exit 0; fi\necho \"$@\" > '" +
           (tmp / "args").string() + "'\ncat > /dev/null\n";
  };
  publish("v0.2.30", {{"tessaro", tool("cli-v0.2.30 (new)")}});
  struct Case {
    const char* what;
    std::string installed;  // the installed tool's version
    std::string effect;
    bool ai;
    bool upgrade_fails;
    std::string error;  // empty: the run starts; a trailing '*' matches the start only
    std::string runs;   // the version of the tool that runs
    std::vector<std::string> status;
  };
  const std::vector<Case> cases = {
      {"current tool", "cli-v0.2.25 (build note)", "", true, false, "", "cli-v0.2.25 (build note)", {}},
      {"one patch behind", "cli-v0.2.24", "", false, false, "", "cli-v0.2.30 (new)",
       {"Upgrading CLI for batch support...", "CLI upgraded successfully"}},
      {"AI review on a tool without it, upgrade failing", "cli-v0.2.11", "", true, true,
       "AI review requires CLI 0.2.12 or newer, and the upgrade failed: failed to fetch latest release: manifest "
       "request returned 500: *",
       "", {"Upgrading CLI for batch support..."}},
      {"no standard input and no gate, upgrade failing", "cli-v0.2.4", "mute", false, true, "", "cli-v0.2.4",
       {"Upgrading CLI for batch support...", "CLI upgrade failed, continuing with installed version: *"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string run_id = "run-" + std::to_string(++n);
    fs::remove_all(install);
    fs::remove(tmp / "args");
    install_tool(tool(c.installed));
    ASSERT_TRUE(app->SaveAISettings(app::AISettingsInput{c.ai}));
    if (c.upgrade_fails) {
      ASSERT_EQ(svc->control("POST", "/control/faults", {{"endpoint", "manifest"}, {"status", 500}}).status, 200);
    }
    events->clear();
    app::CLICleanOptions options;
    options.effect = c.effect;
    auto started = app->SpawnCLIBatch({"/music/a.mp3"}, "key", svc->url(), options, run_id);
    // The upgrade's own texts, without the installation's between them.
    std::vector<std::string> status;
    for (const auto& s : events->texts("cli:install:status"))
      if (s.starts_with("Upgrading") || s.starts_with("CLI ")) status.push_back(s);
    ASSERT_EQ(status.size(), c.status.size()) << ::testing::PrintToString(status);
    for (size_t i = 0; i < status.size(); ++i) EXPECT_TRUE(matches(status[i], c.status[i])) << status[i];
    if (!c.error.empty()) {
      ASSERT_FALSE(started);
      EXPECT_TRUE(matches(started.error().text(), c.error)) << started.error().text();
      continue;
    }
    ASSERT_TRUE(started) << started.error().text();
    ASSERT_TRUE(events->wait_for("cli:batch:exit")) << "no exit event";
    // The run leaves the registry just after its exit event; the next start needs it idle.
    for (int i = 0; i < 1000 && app::process_batch_registry().pending_or_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(*app->GetCLIVersion(ctx), c.runs);
    // Paths on standard input from 0.2.5 on, as arguments before.
    const bool on_stdin = c.runs != "cli-v0.2.4";
    EXPECT_EQ(read_all(tmp / "args"), on_stdin ? "clean --stdin --provider tessaro --json" +
                                                     std::string(c.effect.empty() ? "" : " --effect " + c.effect) +
                                                     std::string(c.ai ? " --ai-review" : "") + "\n"
                                               : "clean /music/a.mp3 --provider tessaro --json --effect mute\n");
  }
}

}  // namespace
}  // namespace tessaro::testing
