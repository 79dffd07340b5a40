/*
 * Tests how window size and maximised state are restored and saved, along with the file drop hook
 * and the start-up log lines. Each hook is registered on a FakeWindow, and the test then fires the
 * stored events by hand and looks at the recorded calls. Saved state travels through a JSON file
 * under HOME, which the fixture points at a temporary folder, so two windows in one test can act
 * as two runs of the editor. Log lines are checked by capturing stdout, which has to begin before
 * the step that prints them.
 */
#include "shell/window_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "fake_window.h"
#include "support/test_support.h"

namespace tessaro::testing {
namespace {

using shell::Size;

class WindowStateTest : public ::testing::Test {
 protected:
  TempDir home;
  // Declared after home because it needs that path. It has to be in place before any hook is
  // registered, since the state file is looked up under HOME.
  ScopedEnv env{"HOME", home.path().string()};
  fs::path state_file() const { return home / ".tessaro/window-state.json"; }
  void save_text(const std::string& text) {
    fs::create_directories(home / ".tessaro");
    write_text(state_file(), text);
  }
};

struct SizingCase {
  const char* name;
  const char* saved;  // file contents, nullptr for none
  std::optional<Size> work_area;
  Size want;
  bool want_maximised;
};

// With no usable saved state the window gets nine tenths of the work area: 1920x1040 gives
// 1728x936. If the work area is unknown or has width 0, it gets 1280x800. A saved size is cut to
// the work area, then raised to at least 1024x768. The minimum wins, so a 1000x700 work area still
// gives 1024x768. Without a known screen there is nothing to cut to and 3000x2000 stays.
TEST_F(WindowStateTest, SizingStepTable) {
  const SizingCase cases[] = {
      {"first start, 1920x1040 work area", nullptr, Size{1920, 1040}, {1728, 936}, false},
      {"first start, no primary screen", nullptr, std::nullopt, {1280, 800}, false},
      {"first start, work area of width 0", nullptr, Size{0, 0}, {1280, 800}, false},
      {"saved larger than the work area", R"({"width":3000,"height":2000,"maximised":false})", Size{1920, 1040}, {1920, 1040}, false},
      {"saved below the minimum", R"({"width":800,"height":600,"maximised":false})", Size{1920, 1040}, {1024, 768}, false},
      {"work area below the minimum", nullptr, Size{1000, 700}, {1024, 768}, false},
      {"width 0 is no saved state", R"({"width":0,"height":900,"maximised":true})", Size{1920, 1040}, {1728, 936}, false},
      {"malformed file", R"({"width":1400,)", Size{1920, 1040}, {1728, 936}, false},
      {"width as text", R"({"width":"1400","height":900})", Size{1920, 1040}, {1728, 936}, false},
      {"saved maximised", R"({"width":1400,"height":900,"maximised":true})", Size{1920, 1040}, {1400, 900}, true},
      {"saved size without a known screen", R"({"width":3000,"height":2000})", std::nullopt, {3000, 2000}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what an earlier row saved, so that a row with a null saved text really starts without
    // a file.
    fs::remove_all(home / ".tessaro");
    if (c.saved) save_text(c.saved);
    FakeWindow w;
    w.work_area = c.work_area;
    shell::manage_window_state(w, false);
    EXPECT_TRUE(w.sizes.empty()) << "nothing is sized before the page has loaded";
    FakeWindow::fire(w.loaded);
    ASSERT_EQ(w.sizes.size(), 1u);
    EXPECT_EQ(w.sizes[0], c.want);
    EXPECT_EQ(w.centred, 1);
    // The row with width 0 also says maximised, yet expects no call: an unusable state is dropped
    // as a whole.
    EXPECT_EQ(w.maximise_calls, c.want_maximised ? 1 : 0);
  }
}

// The page can load again later, and a second sizing would undo what the user has set since.
// Firing loaded twice must therefore leave a single entry in sizes.
TEST_F(WindowStateTest, SizesOnlyOnTheFirstPageLoadAndLogsTheSteps) {
  FakeWindow w;
  w.work_area = Size{1920, 1040};
  ::testing::internal::CaptureStdout();
  shell::manage_window_state(w, false);
  FakeWindow::fire(w.started);
  FakeWindow::fire(w.loaded);
  FakeWindow::fire(w.loaded);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(w.sizes.size(), 1u);
  EXPECT_EQ(w.shows, 0) << "the window is created visible; the hook does not show it";
  // Each line is looked for on its own, so the order in which they are printed is not checked
  // here.
  for (const char* line : {"[startup] reading saved window state", "[startup] usable saved window state=false",
                           "[startup] WebKitGTK application started event received",
                           "[startup] looking up primary screen", "[startup] setting window size to 1728x936",
                           "[startup] centering window"}) {
    EXPECT_THAT(out, ::testing::HasSubstr(line));
  }
}

// With the flag set, the start event is enough to size and show the window. The counts are read
// after a page load as well, so that load must not size it a second time.
TEST_F(WindowStateTest, ShowOnStartSizesAndShowsWhenTheApplicationStarts) {
  FakeWindow w;
  w.work_area = Size{1920, 1040};
  ::testing::internal::CaptureStdout();
  shell::manage_window_state(w, true);
  FakeWindow::fire(w.started);
  FakeWindow::fire(w.loaded);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(w.sizes.size(), 1u);
  EXPECT_EQ(w.shows, 1);
  EXPECT_THAT(out, ::testing::HasSubstr("[startup] calling window.Show"));
  EXPECT_THAT(out, ::testing::HasSubstr("[startup] window.Show returned"));
}

TEST_F(WindowStateTest, ClosingMaximisedSavesTheSizeFromBeforeMaximising) {
  FakeWindow w;
  w.work_area = Size{1920, 1040};
  shell::manage_window_state(w, false);
  FakeWindow::fire(w.loaded);
  w.resize_to({1400, 900});
  // Set directly, as if the user had maximised the window, and before the resize event: the hook
  // tells a maximised size from a normal one by maximised() at that moment. The other way round,
  // 1920x1040 would replace 1400x900.
  w.is_maximised = true;
  w.resize_to({1920, 1040});  // the maximised size is not remembered
  FakeWindow::fire(w.closing);

  auto saved = parse_json(read_text(state_file()));
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, (json{{"width", 1400}, {"height", 900}, {"maximised", true}}));
  // Turns the permission bits into a plain number that can be compared with an octal literal.
  auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::mask); };
  EXPECT_EQ(mode(state_file()), 0644u);
  EXPECT_EQ(mode(home / ".tessaro"), 0755u);

  // The next start restores that size first, then maximises.
  FakeWindow again;
  again.work_area = Size{1920, 1040};
  shell::manage_window_state(again, false);
  FakeWindow::fire(again.loaded);
  ASSERT_EQ(again.sizes.size(), 1u);
  // 1400x900 lies between the minimum and the work area, so it comes back unchanged.
  EXPECT_EQ(again.sizes[0], (Size{1400, 900}));
  EXPECT_EQ(again.maximise_calls, 1);
}

// The fake window reports 1280x800 and was never sized or resized. Writing that size on closing
// would lose the user's 1500x950, so the values loaded from the file have to be kept.
TEST_F(WindowStateTest, ClosingBeforeAnyResizeKeepsTheSavedSize) {
  save_text(R"({"width":1500,"height":950,"maximised":false})");
  FakeWindow w;
  shell::manage_window_state(w, false);
  FakeWindow::fire(w.closing);
  EXPECT_EQ(*parse_json(read_text(state_file())), (json{{"width", 1500}, {"height", 950}, {"maximised", false}}));
}

TEST_F(WindowStateTest, AFailedWriteIsLoggedAndNothingElseHappens) {
  // Opening a folder for writing fails, which forces the error path without depending on
  // permissions. Loading from the same path then has to report no usable state.
  fs::create_directories(state_file());  // a folder where the file should be
  ::testing::internal::CaptureStdout();
  shell::save_window_state(1300, 900, false);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, ::testing::HasSubstr("[window] failed to save window state: "));
  EXPECT_FALSE(shell::load_window_state().usable);
}

// An empty drop emits no event, while a drop of two paths emits one event holding both. "b
// song.mp3" is given before "a.wav" so that sorting the paths would be noticed.
TEST(FileDropHook, ForwardsPathsInOrderAndDropsEmptyDrops) {
  FakeWindow w;
  std::vector<std::pair<std::string, json>> emitted;
  shell::register_file_drop_hook(w, [&](const std::string& n, const json& d) { emitted.emplace_back(n, d); });
  for (auto& fn : w.dropped) fn({});
  EXPECT_TRUE(emitted.empty());
  for (auto& fn : w.dropped) fn({"/music/b song.mp3", "/music/a.wav"});
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].first, "files:dropped");
  // Braces around two plain strings make a JSON array; only a list made up of key and value pairs
  // would become an object.
  EXPECT_EQ(emitted[0].second, json({"/music/b song.mp3", "/music/a.wav"}));
}

// The three events are fired three times each. A search starting one character past the first
// match must find nothing, which proves that each text was printed exactly once.
TEST(StartupWindowLogs, EachLogsOnceHoweverOftenItsEventFires) {
  FakeWindow w;
  shell::register_startup_window_logs(w);
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 3; ++i) {
    FakeWindow::fire(w.ready);
    FakeWindow::fire(w.loaded);
    FakeWindow::fire(w.shown);
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  for (const char* text : {"[startup] WebKitGTK runtime ready event received",
                           "[startup] WebKitGTK navigation completed event received",
                           "[startup] GTK window show notification received"}) {
    size_t first = out.find(text);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(out.find(text, first + 1), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace tessaro::testing
