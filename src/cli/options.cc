/*
 * Gathers what a run needs from outside: settings from the environment, input paths, and the words
 * of a list file. It also derives each output's path from its input. Blank lines are dropped and a
 * trailing carriage return is removed, so lists with Windows line ends work; other spaces in a
 * line are kept.
 */
#include "cli/options.h"

#include <algorithm>
#include <fstream>
#include <istream>
#include <set>

#include "ai/review_policy.h"
#include "base/text.h"
#include "cloud/endpoints.h"
#include "platform/env.h"

namespace tessaro::cli {

namespace fs = std::filesystem;

// Order matters: the AI address is derived from base_url and the AI key falls back to api_key, so
// both must be filled first. A variable holding only blanks counts as not set.
Environment Environment::read() {
  auto get = [](const char* name) { return std::string(trim(platform::getenv_opt(name).value_or(""))); };
  Environment e;
  e.api_key = get("TESSARO_API_KEY");
  e.base_url = cloud::cloud_base_url_or_default(get("TESSARO_API_BASE_URL"));
  e.desktop = get("TESSARO_CLIENT_SOURCE") == "desktop";
  e.ai_base_url = get("TESSARO_AI_BASE_URL");
  if (e.ai_base_url.empty()) e.ai_base_url = ai::tessaro_ai_base_url(e.base_url);
  e.ai_model = get("TESSARO_AI_MODEL");
  if (e.ai_model.empty()) e.ai_model = std::string(ai::kTessaroAIModel);
  // The policy is sent as given: its line breaks are part of it.
  e.ai_instructions = platform::getenv_opt("TESSARO_AI_INSTRUCTIONS").value_or("");
  if (trim(e.ai_instructions).empty()) e.ai_instructions = ai::lyric_review_instructions(false);
  e.ai_api_key = get("TESSARO_AI_API_KEY");
  if (e.ai_api_key.empty()) e.ai_api_key = e.api_key;
  return e;
}

const std::vector<std::string>& effect_names() {
  static const std::vector<std::string> names = {"mute",    "beep",        "white_noise", "lowpass",
                                                 "scratch", "reverse",     "repeat",      "instrumental"};
  return names;
}

// The set sorts the paths and drops repeats by their text alone, so a.mp3 and ./a.mp3 remain two
// inputs.
std::vector<std::string> collect_inputs(const std::vector<std::string>& args, bool read_stdin, std::istream& in) {
  std::set<std::string> paths;
  for (const auto& a : args)
    if (!a.empty()) paths.insert(a);
  if (read_stdin) {
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!trim(line).empty()) paths.insert(line);
    }
  }
  return {paths.begin(), paths.end()};
}

fs::path batch_output_path(const std::string& input, const std::string& output_dir,
                           const std::optional<std::string>& suffix) {
  fs::path in(input);
  std::string name = in.filename().string();
  auto dot = name.rfind('.');
  // Cuts at the last dot only: live.take2.wav becomes "live.take2 (clean).mp3" with the default
  // suffix.
  if (dot != std::string::npos) name.erase(dot);
  name += suffix.value_or(" (clean)") + ".mp3";
  if (output_dir.empty() || output_dir == ".") return in.parent_path() / name;
  return fs::path(output_dir) / name;
}

std::optional<std::vector<std::string>> read_word_file(const fs::path& path) {
  std::ifstream f(path);
  if (!f) return std::nullopt;
  std::vector<std::string> out;
  std::string line;
  while (std::getline(f, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!trim(line).empty()) out.push_back(line);
  }
  // Reaching the end of the file also stops the loop, so only bad() tells a read error from a
  // complete list.
  if (f.bad()) return std::nullopt;
  return out;
}

}  // namespace tessaro::cli
