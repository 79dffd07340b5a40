#pragma once
// Where the user's and the program's folders are on this platform.
#include <filesystem>

#include "base/error.h"

namespace tessaro::platform {

namespace fs = std::filesystem;

Result<fs::path> home_dir();
// User configuration and cache folders (XDG on Linux).
Result<fs::path> user_config_dir();
Result<fs::path> user_cache_dir();
// Logs and other state kept between runs but worth nothing on another machine (XDG state).
Result<fs::path> user_state_dir();
// Local application data: $LOCALAPPDATA when set, else the XDG data folder.
Result<fs::path> local_app_data_dir();
fs::path temp_dir();
// Absolute path of the running executable, or an error when it cannot be found.
Result<fs::path> executable_path();
// Suffix of executables on this platform ("" here).
const char* exe_suffix();
// "linux", "amd64" style names of the running build.
const char* os_name();
const char* arch_name();

}  // namespace tessaro::platform
