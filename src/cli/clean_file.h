#pragma once
// One file of a batch: length check, transcription, word-list matching, optional AI review
// and the render, each step reported as an event.
#include <functional>
#include <string>

#include "base/context.h"
#include "cli/events.h"
#include "cli/options.h"
#include "effects/word_match.h"
#include "proc/tools.h"

namespace tessaro::cli {

struct FileJob {
  int index = 0;
  int total = 0;
  std::string path;
};

struct BatchSetup {
  CleanOptions options;
  Environment env;
  effects::WordList words;
  proc::ToolRunner tools = proc::ToolRunner::core();
  EventSink* sink = nullptr;
};

// Emits "start", then "progress" events and one "done" or "error". True when the file was
// cleaned (or, in a dry run, analysed); *muted receives the number of words edited.
bool clean_file(const Ctx& ctx, const BatchSetup& setup, const FileJob& job, int* muted);

}  // namespace tessaro::cli
