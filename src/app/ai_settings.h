#pragma once
// The AI review on/off switch, kept in ~/.tessaro/ai-config.json as {"enabled": bool}.
#include <filesystem>

#include "base/error.h"
#include "base/json.h"

namespace tessaro::app {

struct AISettingsView {
  bool enabled = false;
};
struct AISettingsInput {
  bool enabled = false;
};
void to_json(json& j, const AISettingsView& v);
Result<> decode(const json& j, AISettingsInput& in);

Result<std::filesystem::path> ai_settings_path();
// A missing file means on. A file with other members is rewritten to hold only "enabled".
Result<bool> load_ai_settings();
Result<> save_ai_settings(bool enabled);

}  // namespace tessaro::app
