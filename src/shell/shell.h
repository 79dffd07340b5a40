#pragma once
// The desktop shell: one native window hosting a web view that shows the embedded interface
// from app://localhost/, with the bridge carried over the web view's script messages. The
// GTK 3 + WebKitGTK 4.1 implementation is linux_shell.cc.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/media_registry.h"
#include "base/error.h"
#include "base/json.h"
#include "bridge/events.h"
#include "bridge/method_table.h"
#include "shell/dialogs.h"
#include "shell/runtime_config.h"
#include "shell/window.h"

namespace tessaro::shell {

// The shell's name as the start-up log lines give it.
inline constexpr const char* kShellName = "WebKitGTK";

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct ShellOptions {
  std::string app_name = "Tessaro Editor";
  std::string title = "Tessaro Editor";
  Size size{1280, 800};
  Size min_size{1024, 768};
  Rgba background{15, 15, 15, 255};
  bool file_drop = true;
  bool dev_tools = false;
  RuntimeConfig runtime;
  // Songs served under app://localhost/media/<handle>; none: not served.
  std::shared_ptr<app::MediaRegistry> media;
};

class DesktopShell : public bridge::EventSink {
 public:
  // Needs a display (see gui_available()); the method table must outlive the shell.
  static Result<std::shared_ptr<DesktopShell>> create(const bridge::MethodTable& table, ShellOptions opts);

  // The main window with the interface; created once, before run().
  virtual Window& create_main_window() = 0;
  // Runs once when the shell starts its services (the main loop is up, the window exists).
  virtual void on_service_startup(std::function<void()> fn) = 0;
  // Runs once when the shell shuts down, after the main window is gone.
  virtual void on_shutdown(std::function<void()> fn) = 0;
  // Until the main window closes, quit() is called, or SIGINT/SIGTERM arrive.
  virtual Result<> run() = 0;
  // Closes the main window (its closing hooks run) and ends run(); any thread.
  virtual void quit() = 0;
  // Brings the main window to the front (a song handed over by a second launch); any thread.
  virtual void present() = 0;

  virtual std::shared_ptr<Dialogs> dialogs() = 0;
  // The desktop's default handler for http(s) URLs, else an in-app browser window; any thread.
  virtual Result<> open_url(const std::string& url) = 0;

  // Automation for tests: runs the body of an async script function in the page and returns
  // its JSON value; any thread but the shell's own.
  virtual Result<json> run_script(const std::string& body, std::chrono::milliseconds timeout) = 0;
  // Saves what the main window shows as a PNG; any thread but the shell's own.
  virtual Result<> save_screenshot(const std::string& png_path) = 0;
};

// Initialises the GUI toolkit once; false when no display can be opened.
bool gui_available();
// Runs the toolkit's main loop (browser mode) until SIGINT/SIGTERM or stop_main_loop(),
// calling on_started once it runs. Works without a display too.
void run_main_loop(std::function<void()> on_started);
void stop_main_loop();

}  // namespace tessaro::shell
