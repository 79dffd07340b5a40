#pragma once
// The batch tool's command line and environment as a start builds them from the interface's
// options.
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tessaro::app {

// The options of the batch screen. Members it does not know are ignored.
struct CLICleanOptions {
  std::string output_dir;
  std::optional<std::string> output_suffix;  // absent: none; "" is a suffix
  long long concurrency = 0;
  std::string effect;
  bool dry_run = false;
  std::string language;
  std::optional<std::vector<std::string>> bad_words;  // absent or null differs from []
  bool exclude_alcohol_references = false;
  long long max_song_minutes = 0;
};
Result<> decode(const json& j, CLICleanOptions& o);

// "", or one of the actions the tool applies to flagged words.
bool is_batch_effect(const std::string& effect);

// From "clean" up to "--ai-review"; the word-list arguments come after.
std::vector<std::string> batch_arguments(const std::vector<std::string>& inputs, const CLICleanOptions& o,
                                         bool use_stdin, bool ai_review);

// The inherited environment with the entries after it; an entry replaces an inherited
// variable of the same name (the program would otherwise see whichever comes first).
std::vector<std::string> batch_environment(const std::vector<std::string>& inherited,
                                           const std::vector<std::string>& entries);

}  // namespace tessaro::app
