/*
 * Builds the service object and answers its simpler bound calls: configuration, version, FFmpeg
 * status and the AI switch. The constructor opens the log before writing to it, and ServiceStartup
 * later replaces the default AI switch with the saved one. The configuration and the switch each
 * have their own mutex.
 */
#include "app/app.h"

#include "app/batch_controller.h"

#include <cstdio>

#include "app/build_info.h"
#include "app/editor_log.h"
#include "base/files.h"
#include "base/text.h"
#include "platform/folders.h"

namespace tessaro::app {

App::App() {
  init_editor_log();
  write_log("=== Tessaro Editor started ===");
  // The controller works through a reference to the host, so the host is made first. The header
  // declares them in the same order, which destroys the controller before the host.
  batch_host_ = make_app_batch_host(*this);
  batch_ = std::make_unique<BatchController>(process_batch_registry(), *batch_host_);
}

// Defined here because the header only forward-declares BatchController and BatchHost, and their
// unique_ptr members need the complete types to delete them.
App::~App() = default;

Result<> App::SetConfig(Config config) {
  std::lock_guard lock(config_mu_);
  config_ = std::move(config);
  return {};
}

Config App::GetConfig() {
  std::lock_guard lock(config_mu_);
  return config_;
}

std::string App::GetAppVersion() { return build_version(); }

std::map<std::string, std::string> App::GetAppInfo() {
  return {{"version", build_version()}, {"gitCommit", build_commit()}, {"buildTime", build_time()}};
}

std::string App::Greet(std::string name) { return format("Hello %s, It's show time!", {name}); }

void App::WriteLog(std::string message) { write_log("[frontend] " + message); }

std::map<std::string, json> App::FfmpegStatus() {
  auto path = tools.resolve("ffmpeg");
  if (!path) return {{"found", false}, {"path", ""}, {"version", ""}, {"error", path.error().text()}};
  std::string version;
  auto r = tools.run_command(Context::background(), *path, {"-version"});
  if (r.ok()) {
    std::string_view first = r.out;
    first = first.substr(0, first.find('\n'));
    // "ffmpeg version 5.1.6-0+deb12u1 Copyright ...": the third part is the rest of the line.
    size_t a = first.find(' ');
    // In the example the spaces are at 6 and 14, so the version starts at 15. Without a first
    // space, npos is passed on as it is, since npos + 1 would wrap to 0 and search from the start.
    size_t b = a == std::string_view::npos ? a : first.find(' ', a + 1);
    if (b != std::string_view::npos) version = std::string(first.substr(b + 1));
  }
  return {{"found", true}, {"path", path->string()}, {"version", version}, {"error", ""}};
}

Result<AISettingsView> App::GetAISettings() {
  std::shared_lock lock(ai_settings_mu_);
  return AISettingsView{ai_enabled_};
}

Result<AISettingsView> App::SaveAISettings(AISettingsInput input) {
  std::unique_lock lock(ai_settings_mu_);
  // The file is written before the member changes, so a failed save leaves the running switch as
  // it was. Holding the lock across both keeps two saves from leaving file and memory with
  // different values.
  if (auto r = save_ai_settings(input.enabled); !r) return fail(r.error());
  ai_enabled_ = input.enabled;
  return AISettingsView{ai_enabled_};
}

Result<> App::ServiceStartup(const Ctx&, json) {
  write_log("[startup] service startup: loading AI settings");
  // A failed load is only reported: startup goes on and ai_enabled_ keeps its value, which is true
  // unless a save has changed it.
  if (auto v = load_ai_settings(); !v) {
    std::printf("%s", format("Warning: could not load AI settings: %v\n", {v.error()}).c_str());
    std::fflush(stdout);
  } else {
    std::unique_lock lock(ai_settings_mu_);
    ai_enabled_ = *v;
  }
  write_log("[startup] service startup: ensuring assets directory exists");
  if (auto r = make_dirs("assets", 0755); !r) {
    std::printf("%s", format("Error creating directory %s: %v\n", {"assets", r.error()}).c_str());
    std::fflush(stdout);
  }
  write_log("[startup] service startup complete");
  return {};
}

}  // namespace tessaro::app
