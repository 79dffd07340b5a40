/*
 * Checks the editor log by steering HOME and XDG_STATE_HOME and reading back the file or the
 * captured stdout. init_editor_log picks the folder and starts the file afresh, and write_log then
 * stamps and writes the lines. If there is no usable folder, the reason is printed and lines still
 * reach stdout. The log is shared by the whole process, so each test calls init_editor_log again
 * after setting its variables.
 */
#include "app/editor_log.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/file.h"
#include "support/test_support.h"

namespace tessaro {
namespace {

TEST(EditorLog, LinesAreStampedAndEachStartTruncates) {
  testing::TempDir home;
  testing::ScopedEnv h("HOME", home.path().string());
  testing::ScopedEnv state("XDG_STATE_HOME", std::nullopt);
  init_editor_log();
  write_log("[startup] first run");
  init_editor_log();
  write_log("[startup] second run");
  auto path = home / ".local" / "state" / "TessaroEditor" / "editor.log";
  EXPECT_EQ(editor_log_path(), path);
  std::string text = testing::read_text(path);
  // regex_match needs the whole text to fit, so a line surviving from the first run would fail
  // here.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[startup\] second run\n)"))) << text;
  EXPECT_EQ(file_mode(path).value(), 0600u);
  EXPECT_EQ(file_mode(path.parent_path()).value(), 0700u);
  close_editor_log();
}

TEST(EditorLog, WithoutAHomeFolderLinesGoToStdoutOnly) {
  testing::ScopedEnv h("HOME", std::nullopt);
  testing::ScopedEnv state("XDG_STATE_HOME", std::nullopt);
  ::testing::internal::CaptureStdout();
  init_editor_log();
  write_log("still here");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[pdbg] app: cannot find home directory for editor log: "), std::string::npos);
  EXPECT_NE(out.find("] still here\n"), std::string::npos);
  EXPECT_TRUE(editor_log_path().empty());
}

TEST(EditorLog, UncreatableFolderIsReportedAndLoggingGoesOn) {
  testing::TempDir home;
  // A file in the folder's place blocks its creation even for root, which permissions would not.
  testing::write_text(home / "state", "a file where the folder should be");
  testing::ScopedEnv h("HOME", home.path().string());
  testing::ScopedEnv state("XDG_STATE_HOME", (home / "state").string());
  ::testing::internal::CaptureStdout();
  init_editor_log();
  write_log("line");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[pdbg] app: cannot create editor log directory: "), std::string::npos);
  EXPECT_NE(out.find("] line\n"), std::string::npos);
}

}  // namespace
}  // namespace tessaro
