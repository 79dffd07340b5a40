#pragma once
// Process-wide state set up before anything else runs: the .env file, the Opus switch and the
// release-version pattern.
#include <atomic>
#include <regex>
#include <string>
#include <string_view>

namespace tessaro::app {

// Loads .env (the real environment wins) and reads the switches. Call first thing in main.
void init_process_state();

// TESSARO_USE_OPUS: trimmed, lower-cased "true", "1" or "yes".
bool parse_use_opus(std::string_view value);
bool use_opus_uploads();
void set_use_opus_uploads(bool on);

// "^v[0-9]+\.[0-9]+\.[0-9]+$", compiled once.
const std::regex& release_version_pattern();
bool is_release_version(const std::string& v);

}  // namespace tessaro::app
