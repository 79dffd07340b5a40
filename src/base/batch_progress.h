#pragma once
// One JSON line of the batch tool: written by the tool, read back by the editor and handed on
// as "cli:batch:event". Decoding keeps only the members this record knows; encoding writes the
// members in a fixed order, "event", "index" and "total" always, "current" whenever present
// (0 included), every other member only when it is not empty or zero.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tessaro {

struct BatchFlaggedWord {
  std::string word;
  double start = 0;
  double end = 0;
  double confidence = 0;
  std::string action;
  std::string ai_reason;
};

// The editor decodes these from another program's output: integers are long long, and a value
// beyond that is refused rather than cut.
struct BatchProgress {
  std::string event;
  long long index = 0;
  long long total = 0;
  std::string file;
  std::string stage;
  std::optional<long long> current;
  long long count = 0;
  std::string reason;
  std::string output;
  long long words_muted = 0;
  std::vector<BatchFlaggedWord> flagged_words;
  double duration_sec = 0;
  std::string ai_status;
  std::string ai_error;
  std::string error;
  long long code = 0;
  std::string backend_error;
  std::string backend_code;
  long long succeeded = 0;
  long long failed = 0;
  long long total_words_muted = 0;
  std::string version;
  std::string commit;
};

// A line that is not one JSON object of this shape (a member of the wrong type included) is
// an error.
Result<BatchProgress> decode_batch_progress(std::string_view line);
ordered_json encode_batch_progress(const BatchProgress& p);
// The encoded record as one line, without the line feed. Every string is in its text form
// (base/byte_text.h): a file name that is not UTF-8 is written so that it can be decoded back
// to its bytes, which decode_batch_progress does.
std::string batch_progress_line(const BatchProgress& p);

}  // namespace tessaro
