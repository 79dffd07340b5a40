// tessaro-editor: the desktop editor. With a display it opens the main window; without one,
// or with --browser, it serves the same interface to a local browser and prints its URL.
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "app/app.h"
#include "app/build_info.h"
#include "app/process_state.h"
#include "app/editor_log.h"
#include "base/byte_text.h"
#include "base/text.h"
#include "bridge/in_process.h"
#include "platform/env.h"
#include "platform/folders.h"
#include "shell/app_desktop.h"
#include "shell/browser_port.h"
#include "shell/browser_server.h"
#include "shell/local_service.h"
#include "shell/shell.h"
#include "shell/single_instance.h"
#include "shell/test_methods.h"
#include "shell/window_state.h"

using namespace tessaro;

namespace {

int print_info(app::App& app) {
  bridge::MethodTable table;
  app.bind(table);
  auto bridge = std::make_shared<bridge::InProcessBridge>(table);
  app.attach_shell(bridge);
  auto info = bridge->call("main.App.GetAppInfo", json::array());
  auto ffmpeg = bridge->call(bridge::fnv1a32("main.App.FfmpegStatus"), json::array());
  if (!info.ok() || !ffmpeg.ok()) {
    std::fprintf(stderr, "%s\n", (info.ok() ? ffmpeg.error : info.error).c_str());
    return 1;
  }
  std::printf("Tessaro Editor %s (commit %s, built %s)\n", info.result["version"].get<std::string>().c_str(),
              info.result["gitCommit"].get<std::string>().c_str(), info.result["buildTime"].get<std::string>().c_str());
  if (ffmpeg.result["found"].get<bool>()) {
    std::printf("FFmpeg: %s\n  at %s\n", ffmpeg.result["version"].get<std::string>().c_str(),
                ffmpeg.result["path"].get<std::string>().c_str());
  } else {
    std::printf("FFmpeg: not available: %s\n", ffmpeg.result["error"].get<std::string>().c_str());
  }
  return 0;
}

// Binds App, plus the transport test methods when a test build is asked for them.
struct Services {
  explicit Services(app::App& app) : test_methods([&app](const std::string& n, const json& d) { app.emit(n, d); }) {
    app.bind(table);
#ifdef TESSARO_TEST_HOOKS
    if (platform::getenv_opt("TESSARO_TEST_METHODS").value_or("") == "1") test_methods.bind(table);
#endif
  }
  bridge::MethodTable table;
  shell::TestMethods test_methods;
};

// Runs when the shell shuts down: the editor instrumental session's cloud work is cancelled
// and its pieces deleted, and a running batch ends with everything it started.
void shutdown_hook(app::App& app) { app.shutdown_hook(); }

// ServiceStartup reports its own failures and always succeeds.
void service_startup(app::App& app) { (void)app.ServiceStartup(Context::background(), json::object()); }

// Songs that later launches hand over: kept until the page is up, then sent as "files:open".
class HandedSongs {
 public:
  void attach(std::shared_ptr<shell::DesktopShell> shell) {
    std::lock_guard lock(mu_);
    shell_ = std::move(shell);
  }
  void page_ready() {
    std::lock_guard lock(mu_);
    ready_ = true;
    if (!pending_.empty()) send(std::exchange(pending_, {}));
  }
  void add(std::vector<std::string> paths) {
    std::lock_guard lock(mu_);
    write_log(format("[startup] a second launch handed over %d file(s)", {static_cast<int>(paths.size())}));
    if (ready_) send(std::move(paths));
    else pending_.insert(pending_.end(), paths.begin(), paths.end());
  }
  void detach() {
    std::lock_guard lock(mu_);
    shell_.reset();
  }

 private:
  void send(std::vector<std::string> paths) {
    if (!shell_) return;
    shell_->present();
    if (!paths.empty()) shell_->emit("files:open", paths);
  }
  std::mutex mu_;
  std::shared_ptr<shell::DesktopShell> shell_;
  std::vector<std::string> pending_;
  bool ready_ = false;
};

int run_window(app::App& app, std::vector<std::string> files, HandedSongs* handed) {
  Services services(app);
  std::string name = shell::kShellName;
  write_log("[startup] creating " + name + " application");
  shell::ShellOptions opts;
  opts.runtime = shell::load_runtime_config();
  opts.runtime.open_files = std::move(files);
  opts.media = app.media();
#ifdef TESSARO_DEV_TOOLS
  opts.dev_tools = true;
#endif
  auto created = shell::DesktopShell::create(services.table, opts);
  if (!created) {
    write_log("[startup] " + name + " Run failed: " + created.error().text());
    std::fprintf(stderr, "%s\n", created.error().text().c_str());
    return 1;
  }
  auto& shell = *created;
  write_log("[startup] " + name + " application created");
  app.attach_shell(shell);
  app.attach_desktop(shell::make_app_desktop(shell->dialogs()));
  shell->on_shutdown([&app] { shutdown_hook(app); });
  shell->on_service_startup([&app] { service_startup(app); });
  write_log("[startup] registering editor window (hidden=false)");
  shell::Window& window = shell->create_main_window();
  shell::register_startup_window_logs(window);
  shell::manage_window_state(window, false);
  shell::register_file_drop_hook(window, [&app](const std::string& name, const json& data) { app.emit(name, data); });
  if (handed) {
    handed->attach(shell);
    window.on_runtime_ready([handed] { handed->page_ready(); });
  }
  write_log("[startup] entering " + name + " Run");
  if (auto r = shell->run(); !r) {
    write_log(format("[startup] %s Run failed: %v", {name, r.error()}));
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    if (handed) handed->detach();
    return 1;
  }
  if (handed) handed->detach();
  app.attach_shell(nullptr);
  app.attach_desktop(nullptr);
  return 0;
}

// port: the one asked for with --port (0: any free one); none: the one used last time.
int run_browser(app::App& app, std::optional<int> port, std::vector<std::string> files) {
  Services services(app);
  shell::BrowserServer::Options opts;
  if (port) opts.port = *port;
  opts.runtime = shell::load_runtime_config();
  opts.runtime.open_files = std::move(files);
  opts.media = app.media();
  auto server = port ? shell::BrowserServer::start(services.table, opts)
                     : shell::start_on_remembered_port(services.table, opts);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().text().c_str());
    return 1;
  }
  app.attach_shell(*server);
  // The user's browser may be on another machine: the page answers file dialogs itself.
  app.attach_desktop(shell::make_app_desktop((*server)->dialogs()));
  write_log(format("[startup] browser mode on 127.0.0.1:%d", {(*server)->port()}));
  shell::run_main_loop([&] {
    service_startup(app);
    std::printf("%s\n", (*server)->url().c_str());
    std::fflush(stdout);
  });
  (*server)->stop();
  shutdown_hook(app);
  app.attach_shell(nullptr);
  app.attach_desktop(nullptr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  app::init_process_state();
  bool info = false, browser = false;
  int port = 0;
  CLI::App cli{"tessaro-editor: the desktop editor. With a display it opens the main window; without one,\n"
               "or with --browser, it serves the same interface to a local browser and prints its URL."};
  cli.add_flag("--info", info, "Print the application info and the FFmpeg status, then exit");
  cli.add_flag("--browser", browser,
               "Serve the interface to a local browser instead of opening a window (the default when no "
               "display is available); prints the URL to open");
  auto* port_option = cli.add_option("--port", port,
                                     "The port for --browser (default: the one used last time when it is free, "
                                     "else any free port; 0: any free port)")
                          ->check(CLI::Range(0, 65535));
  std::vector<std::string> files;
  cli.add_option("FILE", files, "Songs to open (the first one the editor can open is opened)");
  CLI11_PARSE(cli, argc, argv);
  // The page gets absolute paths: a relative one means nothing to the running window.
  for (auto& f : files) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(f, ec);
    if (!ec) f = abs.lexically_normal().string();
  }
  std::vector<std::string> page_files;  // as the page holds paths: valid UTF-8, byte for byte
  for (const auto& f : files) page_files.push_back(bytes_to_text(f));
  if (info) {
    app::App app;
    write_log(format("[startup] build=%s commit=%s platform=%s/%s",
                     {app::build_version(), app::build_commit(), platform::os_name(), platform::arch_name()}));
    return print_info(app);
  }
  const bool window = !browser && shell::gui_available();
  // One window per user: a later launch hands its songs to the running one and ends.
  const auto socket = window ? shell::instance_socket_path() : std::filesystem::path();
  if (!socket.empty() && shell::hand_to_running_instance(socket, files)) {
    std::printf("handed to the running Tessaro Editor\n");
    return 0;
  }
  HandedSongs handed;
  std::unique_ptr<shell::InstanceServer> instance;
  std::string instance_note;
  if (!socket.empty()) {
    auto listening = shell::InstanceServer::listen(socket, [&handed](std::vector<std::string> p) { handed.add(std::move(p)); });
    if (listening) instance = std::move(*listening);
    else instance_note = "[startup] songs from later launches open in windows of their own: " + listening.error().text();
  }
  // Before App and its threads: this may set the cloud's address in the environment.
  shell::CloudChoice cloud = shell::use_configured_or_local_cloud();
  app::App app;
  write_log(format("[startup] build=%s commit=%s platform=%s/%s",
                   {app::build_version(), app::build_commit(), platform::os_name(), platform::arch_name()}));
  for (const auto& line : cloud.log_lines) write_log(line);
  if (!instance_note.empty()) write_log(instance_note);
  if (!window)
    return run_browser(app, port_option->count() ? std::optional<int>(port) : std::nullopt, std::move(page_files));
  return run_window(app, std::move(page_files), instance ? &handed : nullptr);
}
