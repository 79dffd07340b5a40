#pragma once
// The tool's event stream: one JSON object per line for the editor (members in a fixed order,
// empty members left out), or a readable display for a person at a terminal.
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessaro::cli {

struct FlaggedWord {
  std::string word;
  double start = 0;
  double end = 0;
  double confidence = 0;
  std::string action;
  std::string ai_reason;
};

struct BatchProgress {
  std::string event;
  int index = 0;
  int total = 0;
  std::string file;
  std::string stage;
  std::optional<int> current;
  int count = 0;
  std::string reason;
  std::string output;
  int words_muted = 0;
  std::vector<FlaggedWord> flagged_words;
  double duration_sec = 0;
  std::string ai_status;
  std::string ai_error;
  std::string error;
  int code = 0;
  std::string backend_error;
  std::string backend_code;
  int succeeded = 0;
  int failed = 0;
  int total_words_muted = 0;
  std::string version;
  std::string commit;
};

// One line of the JSON stream, without the line feed.
std::string encode_event(const BatchProgress& p);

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
