#pragma once
// A whole run: the word list, the files handed to N workers, the closing counts.
#include "base/context.h"
#include "cli/clean_file.h"
#include "cli/outcome_sink.h"
#include "cli/shard.h"

namespace tessaro::cli {

struct BatchCounts {
  int succeeded = 0;
  int failed = 0;
  int words_muted = 0;
};

// Which of the inputs this process works on, and what already stands.
struct BatchScope {
  Shard shard;
  // Asked before each file when --skip-existing is given; null: nothing is skipped.
  OutcomeSink* outcomes = nullptr;
};

// Runs this shard's inputs and emits "batch_complete". A file's failure never stops the
// others; once ctx ends, files not yet started are reported as errors without being touched.
// Events number files in the whole list; the counts are this shard's (a skipped file counts
// as succeeded).
BatchCounts run_batch(const Ctx& ctx, const BatchSetup& setup, const std::vector<std::string>& inputs,
                      const BatchScope& scope = {});

// The service's word list for the API key.
Result<std::vector<std::string>> fetch_word_list(const Ctx& ctx, const Environment& env);

}  // namespace tessaro::cli
