#pragma once
// The interface's stored configuration; the backend only keeps and returns it.
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace tessaro::app {

struct Config {
  std::string api_key;
  std::string input_file;
  std::string output_file;
  std::optional<std::vector<std::string>> words_to_edit;  // none: JSON null
  bool fast_transcription = false;
  std::string output_format;
};

void to_json(json& j, const Config& c);
Result<> decode(const json& j, Config& c);

}  // namespace tessaro::app
