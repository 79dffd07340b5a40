#pragma once
// Loading the optional .env file into this process's environment; the parsing itself is in
// base/dotenv.h, which touches nothing outside its input.
#include <filesystem>

namespace tessaro::platform {

// Applies the file's assignments without overwriting variables that are already set.
// A file that cannot be read changes nothing.
void load_dotenv(const std::filesystem::path& file);

// .env beside the executable, or in the working folder when the executable is unknown.
std::filesystem::path default_dotenv_path();
// The user's own settings in the same form, <config>/TessaroEditor/editor.env: an installed
// editor's folder is not the user's to write. Empty when no configuration folder is known.
std::filesystem::path user_dotenv_path();

}  // namespace tessaro::platform
