#pragma once
// Where the batch tool is installed or looked for, and the names of its outputs.
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace tessaro::app {

// The developer's own builds: a folder holding the program, and an install prefix whose bin/
// holds it (default ~/.local, where `cmake --install --prefix` puts user programs).
inline constexpr const char* kDevBinEnv = "TESSARO_DEV_BIN";
inline constexpr const char* kDevPrefixEnv = "TESSARO_DEV_PREFIX";

// "tessaro" with this platform's executable suffix.
std::string cli_program_name();
// <local application data>/tessaro/bin.
Result<std::filesystem::path> cli_install_dir();
// The places looked at, in order: the install folder (left out when it cannot be determined),
// the developer's bin folder (when set), the developer prefix's bin folder, the program found
// on PATH (when found).
std::vector<std::filesystem::path> cli_binary_candidate_paths();
// The first candidate that exists and is not a folder, or the not-installed error.
Result<std::filesystem::path> find_cli_binary_path();

// "<folder>/<input name without its last extension> (clean).mp3"; an empty or "." folder
// means the input's own folder.
std::string batch_output_path(const std::string& input, const std::string& output_dir);

}  // namespace tessaro::app
