#pragma once
// The tool's event stream: one JSON object per line for the editor (`BatchProgress`, the record
// the editor reads back), or a readable display for a person at a terminal.
#include <cstdio>
#include <memory>

#include "base/batch_progress.h"

namespace tessaro::cli {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Called from any worker; implementations serialise.
  virtual void emit(const BatchProgress& p) = 0;
};

// JSON lines on the given stream.
std::unique_ptr<EventSink> json_sink(std::FILE* out);
// The readable display: on a terminal one live line per file being worked on, with a
// progress bar, above the finished ones; otherwise one plain line per change of stage.
std::unique_ptr<EventSink> human_sink(std::FILE* out, bool terminal);

}  // namespace tessaro::cli
