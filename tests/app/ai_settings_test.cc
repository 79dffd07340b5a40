// The AI review switch and its settings file: folder and file permissions, what start-up does
// with a bad file, and that memory and file never disagree after a save.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "app/app.h"
#include "bridge/in_process.h"
#include "base/file.h"
#include "support/test_support.h"

namespace tessaro::app {
namespace {

namespace fs = std::filesystem;

struct AISettingsFile : ::testing::Test {
  testing::TempDir home;
  testing::ScopedEnv h{"HOME", home.path().string()};
  fs::path dir = home / ".tessaro";
  fs::path path = dir / "ai-config.json";
  App app;
  bridge::MethodTable table;
  std::shared_ptr<bridge::InProcessBridge> bridge;
  void SetUp() override {
    app.bind(table);
    bridge = std::make_shared<bridge::InProcessBridge>(table);
  }
  bridge::CallOutcome save(bool enabled) {
    return bridge->call("main.App.SaveAISettings", json::array({{{"enabled", enabled}}}));
  }
  bool current() { return bridge->call("main.App.GetAISettings", json::array()).result["enabled"].get<bool>(); }
  // Start-up in a scratch working folder (it makes "assets" there); returns what it printed.
  std::string start_up() {
    testing::TempDir cwd;
    auto old = fs::current_path();
    fs::current_path(cwd.path());
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(app.ServiceStartup(Context::background(), json::object()));
    std::string out = ::testing::internal::GetCapturedStdout();
    fs::current_path(old);
    return out;
  }
};

TEST_F(AISettingsFile, PermissionsAreTightenedOnEverySaveAndLoad) {
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  testing::write_text(path, R"({"enabled":false,"model":"x"})", 0644);
  ASSERT_EQ(file_mode(path).value(), 0644u);

  // Loading rewrites a file with extra members, through the save that secures it.
  start_up();
  EXPECT_FALSE(current());
  EXPECT_EQ(testing::read_text(path), R"({"enabled":false})");
  EXPECT_EQ(file_mode(dir).value(), 0700u);
  EXPECT_EQ(file_mode(path).value(), 0600u);

  ::chmod(dir.c_str(), 0755);
  ::chmod(path.c_str(), 0666);
  ASSERT_TRUE(save(true).ok());
  EXPECT_EQ(testing::read_text(path), R"({"enabled":true})");
  EXPECT_EQ(file_mode(dir).value(), 0700u);
  EXPECT_EQ(file_mode(path).value(), 0600u);

  // A missing folder is made owner-only from the start, parents included.
  testing::TempDir other;
  testing::ScopedEnv h2("HOME", (other / "nested" / "home").string());
  ASSERT_TRUE(save(false).ok());
  EXPECT_EQ(file_mode(other / "nested" / "home" / ".tessaro").value(), 0700u);
  EXPECT_EQ(file_mode(other / "nested" / "home").value(), 0700u);
}

TEST_F(AISettingsFile, InvalidFileWarnsAtStartAndASaveReplacesIt) {
  fs::create_directories(dir);
  testing::write_text(path, "{not json");
  std::string out = start_up();
  EXPECT_NE(out.find("Warning: could not load AI settings: Tessaro AI settings file is invalid; fix or remove " +
                     path.string() + ": "),
            std::string::npos)
      << out;
  EXPECT_TRUE(current());
  EXPECT_EQ(testing::read_text(path), "{not json");

  ASSERT_TRUE(save(false).ok());
  EXPECT_FALSE(current());
  EXPECT_EQ(testing::read_text(path), R"({"enabled":false})");
}

TEST_F(AISettingsFile, FailedSaveLeavesTheSwitchAlone) {
  // A plain file where the folder belongs: the folder cannot be made.
  testing::write_text(dir, "in the way");
  auto out = save(false);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error.starts_with("create Tessaro AI settings directory: ")) << out.error;
  EXPECT_TRUE(current());

  // Start-up meets the same folder: a warning, and review stays on.
  EXPECT_NE(start_up().find("Warning: could not load AI settings: create Tessaro AI settings directory: "),
            std::string::npos);
  EXPECT_TRUE(current());
}

TEST_F(AISettingsFile, ConcurrentSavesLeaveFileAndMemoryAgreeing) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([this, i] {
      for (int k = 0; k < 10; ++k) EXPECT_TRUE(save((i + k) % 2 == 0).ok());
    });
  for (auto& t : threads) t.join();
  const bool now = current();
  EXPECT_EQ(testing::read_text(path), now ? R"({"enabled":true})" : R"({"enabled":false})");
}

}  // namespace
}  // namespace tessaro::app
