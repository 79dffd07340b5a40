#pragma once
// The stream task of a batch run: relays the tool's JSON lines as "cli:batch:event" (AI error
// texts replaced, the tool's own text to the editor log) and everything else as
// "cli:batch:stderr", waits for the tool, sends the run's one "cli:batch:exit" and releases
// the run.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/batch_host.h"
#include "app/batch_job.h"
#include "app/batch_registry.h"
#include "base/context.h"
#include "platform/process.h"

namespace tessaro::app {

// Lines end at a line feed (a carriage return before it is dropped); the last line needs
// none. A line of more than 1 MiB, line feed included, is an error, after which drain() keeps
// emptying the stream so the writer never blocks on a full pipe.
class LineReader {
 public:
  using ReadFn = std::function<Result<size_t>(char*, size_t)>;
  static constexpr size_t kMaxLine = 1024 * 1024;
  explicit LineReader(ReadFn read) : read_(std::move(read)) {}
  // The next line, or none at the end of the stream.
  Result<std::optional<std::string>> next();
  void drain();

 private:
  ReadFn read_;
  std::string buf_;
  size_t scanned_ = 0;  // bytes of buf_ known to hold no line feed
  bool eof_ = false;
};

// The exit code of a run from how waiting for the tool ended.
long long batch_exit_code(const Result<platform::ExitStatus>& waited, bool cancelled);

struct BatchStreamRun {
  BatchRegistry* registry = nullptr;
  BatchHost* host = nullptr;
  std::shared_ptr<platform::Process> process;
  Ctx ctx;  // the run's context, cancelled at the end
  std::string badwords_file;  // removed once the tool has ended; may be empty
  std::shared_ptr<CliBatchJob> job;
  std::string run_id;
};

// Runs to the end of the run on the calling thread (starting its own standard-error reader).
void stream_cli_batch(BatchStreamRun run);

// Deletes the word-list file; a missing one is fine, other failures are logged.
void remove_batch_temp_file(const std::string& path, const LogFn& log);

// The text with every byte that is not valid UTF-8 replaced by U+FFFD, so that events always
// encode.
std::string valid_utf8(std::string_view text);

}  // namespace tessaro::app
