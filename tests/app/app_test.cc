/*
 * Drives App mainly through an in-process bridge, calling its methods by their "main.App." names
 * with JSON arguments, and checks the JSON results and the files left on disk. The fixture points
 * HOME at a temporary folder, so the log and the AI settings file land there. Tests of the
 * version, flag and settings-loading functions call them directly, without the bridge.
 */
#include "app/app.h"

#include <gtest/gtest.h>

#include "app/process_state.h"
#include "bridge/in_process.h"
#include "base/file.h"
#include "support/test_support.h"

namespace tessaro::app {
namespace {

// Members are built in declaration order: home must exist before h reads its path, and both
// environment overrides must stand before app is built.
struct AppFixture : ::testing::Test {
  testing::TempDir home;
  testing::ScopedEnv h{"HOME", home.path().string()};
  testing::ScopedEnv state{"XDG_STATE_HOME", std::nullopt};
  App app;
  bridge::MethodTable table;
  std::shared_ptr<bridge::InProcessBridge> bridge;
  void SetUp() override {
    app.bind(table);
    bridge = std::make_shared<bridge::InProcessBridge>(table);
    app.attach_shell(bridge);
  }
  // For calls that must succeed. A failure is recorded but the test goes on, since a gtest ASSERT
  // cannot be used in a function that returns a value. Tests that expect an error use bridge->call
  // directly.
  json call(const std::string& method, json args = json::array()) {
    auto out = bridge->call("main.App." + method, args);
    EXPECT_TRUE(out.ok()) << method << ": " << out.error;
    return out.result;
  }
};

TEST(ProcessState, UseOpusValues) {
  struct {
    const char* value;
    // " YES " shows that surrounding spaces and case are ignored, while "on" and "2" show that
    // other common truthy spellings count as off.
    bool on;
  } cases[] = {{"true", true}, {"1", true}, {" YES ", true}, {"yes", true}, {"on", false},
               {"2", false},   {"", false}, {"truee", false}};
  for (auto& c : cases) EXPECT_EQ(parse_use_opus(c.value), c.on) << c.value;
}

TEST(ProcessState, ReleaseVersionPattern) {
  EXPECT_TRUE(is_release_version("v1.2.31"));
  EXPECT_TRUE(is_release_version("v10.0.0"));
  EXPECT_FALSE(is_release_version("1.2.40"));
  EXPECT_FALSE(is_release_version("v1.2"));
  EXPECT_FALSE(is_release_version("v1.2.3-dev"));
}

TEST_F(AppFixture, InfoVersionGreetAndConfig) {
  auto info = call("GetAppInfo");
  // The exact size makes an added member fail the test, not only a missing one.
  ASSERT_EQ(info.size(), 3u);
  EXPECT_EQ(info["version"], "v1.2.31");
  EXPECT_TRUE(info.contains("gitCommit") && info.contains("buildTime"));
  EXPECT_EQ(call("GetAppVersion"), "v1.2.31");
  EXPECT_EQ(call("Greet", {"Ada"}), "Hello Ada, It's show time!");

  // Before any SetConfig, the word list is null, not an empty array.
  auto empty = call("GetConfig");
  EXPECT_EQ(empty["apiKey"], "");
  EXPECT_TRUE(empty["wordsToEdit"].is_null());
  json cfg = {{"apiKey", "k"}, {"inputFile", "in.mp3"}, {"outputFile", "out.mp3"},
              {"wordsToEdit", {"a", "b"}}, {"fastTranscription", true}, {"outputFormat", "opus"}, {"extra", 1}};
  EXPECT_TRUE(call("SetConfig", json::array({cfg})).is_null());
  // SetConfig accepts the unknown member but does not keep it, so it is erased here before
  // comparing what comes back.
  cfg.erase("extra");
  EXPECT_EQ(call("GetConfig"), cfg);
  auto bad = bridge->call("main.App.SetConfig", json::array({{{"apiKey", 5}}}));
  EXPECT_EQ(bad.kind, bridge::CallOutcome::Kind::TypeError);
}

TEST_F(AppFixture, WriteLogByNameAndByIdWritesTheSameLine) {
  call("WriteLog", {"by name"});
  // The numeric id is the 32-bit FNV-1a hash of the full method name, "main.App." included.
  auto by_id = bridge->call(bridge::fnv1a32("main.App.WriteLog"), json::array({"by id"}));
  ASSERT_TRUE(by_id.ok());
  std::string log = testing::read_text(home / ".local" / "state" / "TessaroEditor" / "editor.log");
  EXPECT_NE(log.find("] === Tessaro Editor started ===\n"), std::string::npos);
  EXPECT_NE(log.find("] [frontend] by name\n"), std::string::npos);
  EXPECT_NE(log.find("] [frontend] by id\n"), std::string::npos);
}

TEST_F(AppFixture, ServiceStartupLoadsAISettingsAndMakesAssets) {
  testing::TempDir cwd;
  // The assets folder is made relative to the working folder, so start-up runs inside a scratch
  // one and the old one is put back afterwards.
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path());
  std::filesystem::create_directories(home / ".tessaro");
  testing::write_text(home / ".tessaro" / "ai-config.json", R"({"enabled":false,"stale":1})");
  ASSERT_TRUE(app.ServiceStartup(Context::background(), json::object()));
  std::filesystem::current_path(old);
  EXPECT_TRUE(std::filesystem::is_directory(cwd / "assets"));
  EXPECT_EQ(call("GetAISettings"), (json{{"enabled", false}}));
  // The stale member was dropped from the file.
  EXPECT_EQ(testing::read_text(home / ".tessaro" / "ai-config.json"), R"({"enabled":false})");
}

TEST_F(AppFixture, AISettingsFileRules) {
  auto path = home / ".tessaro" / "ai-config.json";
  // Only the object with an unknown member is rewritten, gaining the default of true. An empty
  // object, a wrongly typed value and null also load as true, but their files stay as they were.
  struct {
    const char* content;
    bool enabled;
    const char* after;  // file content after loading
  } cases[] = {
      {"{}", true, "{}"},
      {R"({"enabled":false})", false, R"({"enabled":false})"},
      {R"({"enabled":"no"})", true, R"({"enabled":"no"})"},
      {R"({"other":false})", true, R"({"enabled":true})"},
      {"null", true, "null"},
  };
  std::filesystem::create_directories(path.parent_path());
  for (auto& c : cases) {
    testing::write_text(path, c.content);
    auto v = load_ai_settings();
    ASSERT_TRUE(v) << c.content;
    EXPECT_EQ(*v, c.enabled) << c.content;
    EXPECT_EQ(testing::read_text(path), c.after) << c.content;
  }
  testing::write_text(path, "{broken");
  auto bad = load_ai_settings();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("Tessaro AI settings file is invalid; fix or remove " + path.string() + ": "));
  // A missing file means the default of true, and loading does not create it.
  std::filesystem::remove(path);
  EXPECT_EQ(load_ai_settings().value(), true);
  EXPECT_FALSE(std::filesystem::exists(path));

  EXPECT_EQ(call("SaveAISettings", json::array({{{"enabled", false}}})), (json{{"enabled", false}}));
  EXPECT_EQ(testing::read_text(path), R"({"enabled":false})");
  EXPECT_EQ(file_mode(path).value(), 0600u);
  EXPECT_EQ(file_mode(path.parent_path()).value(), 0700u);
}

}  // namespace
}  // namespace tessaro::app
