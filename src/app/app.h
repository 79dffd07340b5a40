#pragma once
// App: the one service object bound to the interface. Each public method in upper camel case
// is a bound method (see bindings.cc for the table).
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "app/ai_settings.h"
#include "app/config.h"
#include "base/context.h"
#include "base/json.h"
#include "bridge/events.h"
#include "bridge/method_table.h"
#include "proc/tools.h"

namespace tessaro::app {

class App {
 public:
  App();  // opens the editor log and writes the start line
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The shell's handle: events go nowhere until it is attached.
  void attach_shell(std::shared_ptr<bridge::EventSink> sink) { events_.attach(std::move(sink)); }
  void emit(const std::string& name, const json& data) const { events_.emit(name, data); }

  // Bound methods.
  Result<> SetConfig(Config config);
  Config GetConfig();
  std::string GetAppVersion();
  std::map<std::string, std::string> GetAppInfo();
  std::string Greet(std::string name);
  void WriteLog(std::string message);
  std::map<std::string, json> FfmpegStatus();
  Result<AISettingsView> GetAISettings();
  Result<AISettingsView> SaveAISettings(AISettingsInput input);

  // The shell's start hook; never callable from the interface.
  Result<> ServiceStartup(const Ctx& ctx, json options);

  // Registers every bound method.
  void bind(bridge::MethodTable& table);

  // The editor's tool rule (tests point it at fake executables).
  proc::ToolRunner tools = proc::ToolRunner::editor();

 private:
  bridge::EventEmitter events_;
  std::mutex config_mu_;
  Config config_;
  std::shared_mutex ai_settings_mu_;
  bool ai_enabled_ = true;
};

}  // namespace tessaro::app
