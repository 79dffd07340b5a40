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

// The file holds one short object; a larger one is not ours and reads as invalid, unread.
inline constexpr size_t kMaxAISettingsBytes = 64 * 1024;
struct AISettingsText {
  bool enabled = true;   // a missing or non-boolean "enabled" means on
  bool rewrite = false;  // other members are present: the file is written again with "enabled" alone
};
// The file's text: an object or null; anything else is an error saying why.
Result<AISettingsText> parse_ai_settings(std::string_view text);

Result<std::filesystem::path> ai_settings_path();
// A missing file means on. A file with other members is rewritten to hold only "enabled".
Result<bool> load_ai_settings();
Result<> save_ai_settings(bool enabled);

}  // namespace tessaro::app
