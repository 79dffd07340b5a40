#pragma once
// The main window reopens at the size it was left at (maximised if it was closed maximised),
// otherwise at 90 % of the primary work area; always centred, at least 1024 x 768 and at most
// the work area. The state is <home>/.tessaro/window-state.json, written on close.
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "shell/window.h"

namespace tessaro::shell {

struct WindowState {
  int width = 0;
  int height = 0;
  bool maximised = false;
  bool usable = false;  // read, parsed, and both sides > 0
};

// The file is ours and tiny; a larger one is not a state this editor wrote and is not read.
inline constexpr size_t kMaxWindowStateBytes = 64 * 1024;
// The state in the file's text; anything unreadable gives an unusable state, never an error.
WindowState parse_window_state(std::string_view text);

Result<std::filesystem::path> window_state_path();
WindowState load_window_state();
void save_window_state(int width, int height, bool maximised);

// The size the sizing step gives the window: the saved size or the first-start size, limited
// to the work area (when its width is known) and raised to the minimum.
Size initial_window_size(const WindowState& saved, std::optional<Size> work_area);

// Registers the sizing step, resize tracking and the save on close on the window.
void manage_window_state(Window& window, bool show_on_start);

}  // namespace tessaro::shell
