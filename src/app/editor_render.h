#pragma once
// The editor's export: progress events, output names and the guard against overwriting the
// source.
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace tessaro::app {

// The data of "audio:process:progress"; "fraction" is always present (null when unknown).
struct ProcessProgress {
  std::string stage;
  int current = 0;
  int total = 0;
  std::optional<double> fraction;
  std::string message;
};
void to_json(json& j, const ProcessProgress& p);

std::string output_file_name(const std::string& input, const std::string& format);
// A bare local file name: not empty, not absolute, no folder part, no "..", no device name.
bool is_local_file_name(const std::string& name);
// Whether destination names the source file itself (links and other spellings included).
Result<bool> export_matches_source(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace tessaro::app
