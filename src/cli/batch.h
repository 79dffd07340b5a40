#pragma once
// A whole run: the word list, the files handed to N workers, the closing counts.
#include "base/context.h"
#include "cli/clean_file.h"

namespace tessaro::cli {

struct BatchCounts {
  int succeeded = 0;
  int failed = 0;
  int words_muted = 0;
};

// Runs every input and emits "batch_complete". A file's failure never stops the others; once
// ctx ends, files not yet started are reported as errors without being touched.
BatchCounts run_batch(const Ctx& ctx, const BatchSetup& setup, const std::vector<std::string>& inputs);

// The service's word list for the API key.
Result<std::vector<std::string>> fetch_word_list(const Ctx& ctx, const Environment& env);

}  // namespace tessaro::cli
