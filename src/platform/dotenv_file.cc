/*
 * Feeds the assignments parsed from a .env file into the process environment and works out where
 * such files lie.
 */
#include "platform/dotenv_file.h"

#include "base/dotenv.h"
#include "base/files.h"
#include "platform/env.h"
#include "platform/folders.h"

namespace tessaro::platform {

void load_dotenv(const std::filesystem::path& file) {
  auto text = read_file(file);
  if (!text) return;
  // With overwrite false the first value wins, so of two files the one loaded earlier takes
  // precedence.
  for (auto& [name, value] : parse_dotenv(*text)) setenv_value(name, value, false);
}

std::filesystem::path default_dotenv_path() {
  if (auto exe = executable_path()) return exe->parent_path() / ".env";
  return std::filesystem::path(".env");
}

std::filesystem::path user_dotenv_path() {
  auto dir = user_config_dir();
  return dir ? *dir / "TessaroEditor" / "editor.env" : std::filesystem::path();
}

}  // namespace tessaro::platform
