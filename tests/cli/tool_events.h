#pragma once
// The batch tool's output as the editor reads it, decoded with this test's own schema (not the
// tool's types): every line one object, every member known and of its type.
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace tessaro::testing {

struct ToolWord {
  std::string word, action, ai_reason;
  double start = 0, end = 0, confidence = 0;
};

struct ToolEvent {
  std::string event, file, stage, reason, output, ai_status, ai_error, error, backend_error, backend_code, version,
      commit;
  long index = -1, total = -1, count = 0, words_muted = 0, code = 0, succeeded = 0, failed = 0, total_words_muted = 0;
  std::optional<long> current;
  double duration_sec = 0;
  std::vector<ToolWord> flagged_words;
  std::string line;  // as written
};

// Decodes every line of out; a line that breaks the schema fails the calling test.
std::vector<ToolEvent> decode_tool_events(const std::string& out);

}  // namespace tessaro::testing
