#pragma once
// The main window as the start-up hooks and the window-state persistence see it. The GTK
// implementation lives in linux_shell.cc; tests drive the same hooks through a fake.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tessaro::shell {

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

class Window {
 public:
  virtual ~Window() = default;

  virtual void set_size(Size size) = 0;
  virtual Size size() const = 0;
  virtual void center() = 0;
  virtual void maximise() = 0;
  virtual bool maximised() const = 0;
  virtual void show() = 0;
  // Work area of the primary monitor (the screen minus panels); nullopt when the shell knows
  // no primary monitor.
  virtual std::optional<Size> primary_work_area() const = 0;

  // Hooks. Each runs on the shell's UI thread, in the order registered.
  virtual void on_application_started(std::function<void()> fn) = 0;
  virtual void on_runtime_ready(std::function<void()> fn) = 0;         // the page's bridge said hello
  virtual void on_navigation_completed(std::function<void()> fn) = 0;  // every finished page load
  virtual void on_shown(std::function<void()> fn) = 0;
  virtual void on_resized(std::function<void()> fn) = 0;
  virtual void on_closing(std::function<void()> fn) = 0;  // before the window goes away
  virtual void on_files_dropped(std::function<void(const std::vector<std::string>&)> fn) = 0;
};

// The three once-only start-up logs of the main window.
void register_startup_window_logs(Window& window);

}  // namespace tessaro::shell

namespace tessaro::shell {

// Forwards the main window's file drops as the "files:dropped" event; an empty drop emits
// nothing.
using EmitFn = std::function<void(const std::string&, const json&)>;
void register_file_drop_hook(Window& window, EmitFn emit);

}  // namespace tessaro::shell
