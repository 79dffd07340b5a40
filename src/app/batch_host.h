#pragma once
// What a batch run needs from the rest of the editor: events, the editor log, the AI switch,
// the tool's location, version and installation, and the values of the tool's environment.
// App provides the real one; tests provide their own.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace tessaro::app {

class BatchHost {
 public:
  virtual ~BatchHost() = default;
  // "cli:batch:*" events (the batch event sink when one is set, else the shell).
  virtual void emit_batch_event(const std::string& name, const json& payload) = 0;
  // Straight to the shell ("cli:install:status").
  virtual void emit(const std::string& name, const json& payload) = 0;
  virtual void log(std::string_view line) = 0;
  virtual bool ai_enabled() = 0;
  virtual Result<std::filesystem::path> find_tool() = 0;
  // The tool's "--version" output, trimmed.
  virtual Result<std::string> tool_version(const std::filesystem::path& tool) = 0;
  // Installs the latest release (taking the installation lock); the new version.
  virtual Result<std::string> install_tool() = 0;
  virtual std::string default_base_url() = 0;
  virtual std::string ai_base_url(const std::string& base_url) = 0;
  virtual std::string ai_policy(bool exclude_alcohol) = 0;
  // FFmpeg as the core library's tool rule finds it.
  virtual std::optional<std::filesystem::path> ffmpeg_path() = 0;
};

}  // namespace tessaro::app
