/*
 * Sizes the main window at start-up, follows its resizes and writes the state back when it closes.
 * The sizing, resize and closing hooks share one mutex-guarded size: sizing sets it, resizing
 * updates it and closing saves it. A state that can't be read comes back as unusable, so start-up
 * goes on with a default size. The hooks keep a reference to the window, which has to outlive
 * them.
 */
#include "shell/window_state.h"

#include <memory>
#include <mutex>

#include "app/editor_log.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/folders.h"

namespace tessaro::shell {

Result<std::filesystem::path> window_state_path() {
  auto home = platform::home_dir();
  if (!home) return fail(home.error());
  return *home / ".tessaro" / "window-state.json";
}

WindowState load_window_state() {
  WindowState s;
  auto path = window_state_path();
  if (!path) return s;
  auto text = read_file_limited(*path, kMaxWindowStateBytes);
  if (!text) return s;
  return parse_window_state(*text);
}

void save_window_state(int width, int height, bool maximised) {
  auto path = window_state_path();
  if (!path) return;
  ordered_json j;
  j["width"] = width;
  j["height"] = height;
  j["maximised"] = maximised;
  if (!make_dirs(path->parent_path(), 0755)) return;
  if (auto r = replace_file(*path, j.dump(), 0644); !r) {
    write_log("[window] failed to save window state: " + r.error().text());
  }
}

void manage_window_state(Window& window, bool show_on_start) {
  write_log("[startup] reading saved window state");
  WindowState saved = load_window_state();
  write_log(format("[startup] usable saved window state=%t", {saved.usable}));

  struct Cell {
    std::mutex mu;
    Size size;
  };
  auto cell = std::make_shared<Cell>();
  cell->size = {saved.width, saved.height};

  auto sizing = [&window, saved, cell] {
    write_log("[startup] looking up primary screen");
    Size s = initial_window_size(saved, window.primary_work_area());
    {
      // Held only for the copy: set_size below may lead to a resize report, and that hook locks
      // the same mutex.
      std::lock_guard lock(cell->mu);
      cell->size = s;
    }
    write_log(format("[startup] setting window size to %dx%d", {s.width, s.height}));
    window.set_size(s);
    write_log("[startup] centering window");
    window.center();
    if (saved.usable && saved.maximised) {
      write_log("[startup] restoring maximized window");
      window.maximise();
    }
  };

  if (!show_on_start) {
    // Page loads repeat, and the flag, shared by the copies of the callback, keeps a reload from
    // undoing the user's own resizing.
    auto once = std::make_shared<std::once_flag>();
    window.on_navigation_completed([once, sizing] { std::call_once(*once, sizing); });
  }
  window.on_application_started([&window, show_on_start, sizing] {
    write_log("[startup] WebKitGTK application started event received");
    if (show_on_start) {
      sizing();
      write_log("[startup] calling window.Show");
      window.show();
      write_log("[startup] window.Show returned");
    }
  });
  window.on_resized([&window, cell] {
    // A maximised size is not recorded, so the cell keeps the last normal one: a window at
    // 1280x800 that is then maximised and closed saves 1280x800 with maximised true.
    if (window.maximised()) return;
    Size now = window.size();
    std::lock_guard lock(cell->mu);
    cell->size = now;
  });
  window.on_closing([&window, cell] {
    Size s;
    {
      std::lock_guard lock(cell->mu);
      s = cell->size;
    }
    save_window_state(s.width, s.height, window.maximised());
  });
}

void register_startup_window_logs(Window& window) {
  auto once = [](std::string text) {
    // Each call to once makes its own flag, so the three logs are independent. The shared_ptr lets
    // the closure be copied, as std::function requires.
    auto flag = std::make_shared<std::once_flag>();
    return [flag, text = std::move(text)] { std::call_once(*flag, [&] { write_log("[startup] " + text); }); };
  };
  window.on_runtime_ready(once("WebKitGTK runtime ready event received"));
  window.on_navigation_completed(once("WebKitGTK navigation completed event received"));
  window.on_shown(once("GTK window show notification received"));
}

}  // namespace tessaro::shell

namespace tessaro::shell {

void register_file_drop_hook(Window& window, EmitFn emit) {
  window.on_files_dropped([emit = std::move(emit)](const std::vector<std::string>& paths) {
    if (!paths.empty()) emit("files:dropped", paths);
  });
}

}  // namespace tessaro::shell
