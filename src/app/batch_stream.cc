/*
 * Follows a started batch tool to its end and turns its output into events. stream_cli_batch reads
 * standard output on its own thread and standard error on a second one, both through LineReader.
 * When output ends it reaps the process, joins the second reader, removes the word file, works out
 * the exit code and sends the exit event, then closes the job and clears the registration. That
 * order puts the output events before the exit event and keeps the batch slot taken until cleanup
 * is over.
 */
#include "app/batch_stream.h"

#include <filesystem>
#include <system_error>
#include <thread>

#include "base/batch_progress.h"
#include "base/text.h"

namespace tessaro::app {

namespace {
constexpr size_t kChunk = 64 * 1024;
constexpr const char* kAIUnavailable = "AI review is unavailable right now. Try again later.";
}  // namespace

Result<std::optional<std::string>> LineReader::next() {
  for (;;) {
    // Starts where the last search stopped. After "abc", scanned_ is 3; when "d\n" follows, only
    // the new bytes are searched, the line feed is found at 4 and "abcd" is returned.
    size_t lf = buf_.find('\n', scanned_);
    if (lf != std::string::npos) {
      if (lf + 1 > kMaxLine) return fail("line longer than 1 MiB");
      std::string line = buf_.substr(0, lf);
      buf_.erase(0, lf + 1);
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    scanned_ = buf_.size();
    // Text after the last line feed still counts as a line; an empty buffer gives the empty
    // optional that tells callers the stream is over.
    if (eof_) {
      if (buf_.empty()) return std::optional<std::string>();
      std::string line = std::move(buf_);
      buf_.clear();
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    // Bounds the memory used for a line whose end has not arrived.
    if (buf_.size() > kMaxLine) return fail("line longer than 1 MiB");
    size_t old = buf_.size();
    // Grows by a full chunk for the read, then shrinks to what came, so a short or failed read
    // leaves no filler bytes in the buffer.
    buf_.resize(old + kChunk);
    auto got = read_(buf_.data() + old, kChunk);
    buf_.resize(old + (got ? *got : 0));
    if (!got) return fail(got.error());
    if (*got == 0) eof_ = true;
  }
}

// Reads on and discards after a failure. Without it the tool could block on a full pipe, and the
// wait for its exit would not return.
void LineReader::drain() {
  buf_.clear();
  scanned_ = 0;
  char chunk[kChunk];
  while (!eof_) {
    auto got = read_(chunk, sizeof chunk);
    if (!got || *got == 0) eof_ = true;
  }
}

long long batch_exit_code(const Result<platform::ExitStatus>& waited, bool cancelled) {
  if (waited) {
    if (!waited->exited) return -1;  // ended by a signal: no status of its own
    // Passes through 32 unsigned bits, so a status of -1 becomes 4294967295 and cannot be confused
    // with the -1 and -2 used here.
    return static_cast<long long>(static_cast<uint32_t>(waited->code));
  }
  return cancelled ? -1 : -2;
}

std::string valid_utf8(std::string_view text) {
  // The JSON writer's replacing mode is the one UTF-8 checker at hand.
  std::string quoted = json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
  return json::parse(quoted).get<std::string>();
}

void remove_batch_temp_file(const std::string& path, const LogFn& log) {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && log)
    log(format("[pdbg] cli_batch: remove batch temp file failed: %v", {Error(ec.message())}));
}

namespace {

void relay_stderr(platform::Process* process, BatchHost* host) {
  LineReader reader([process](char* b, size_t n) { return process->read_stderr(b, n); });
  for (;;) {
    auto line = reader.next();
    if (!line) {
      host->log(format("[pdbg] cli_batch: stderr stream read failed: %v", {line.error()}));
      reader.drain();
      return;
    }
    if (!*line) return;
    host->emit_batch_event("cli:batch:stderr", json{{"line", valid_utf8(**line)}});
  }
}

void relay_stdout_line(std::string_view raw, BatchHost* host) {
  std::string_view text = trim(raw);
  if (text.empty()) return;
  auto progress = decode_batch_progress(text);
  // A line that is not a progress record is still shown, as a stderr event, so plain messages on
  // standard output are not lost.
  if (!progress) {
    host->emit_batch_event("cli:batch:stderr", json{{"line", valid_utf8(text)}});
    return;
  }
  if (!progress->ai_error.empty()) {
    // The detailed error goes to the log only; the event carries the fixed text instead.
    host->log(format("[ai] batch review failed for %s: %s", {progress->file, progress->ai_error}));
    progress->ai_error = kAIUnavailable;
  }
  host->emit_batch_event("cli:batch:event", json(encode_batch_progress(*progress)));
}

}  // namespace

void stream_cli_batch(BatchStreamRun run) {
  platform::Process* process = run.process.get();
  BatchHost* host = run.host;
  std::thread stderr_task(relay_stderr, process, host);

  LineReader reader([process](char* b, size_t n) { return process->read_stdout(b, n); });
  for (;;) {
    auto line = reader.next();
    if (!line) {
      host->log(format("[pdbg] cli_batch: stdout stream read failed: %v", {line.error()}));
      reader.drain();
      break;
    }
    if (!*line) break;
    relay_stdout_line(**line, host);
  }

  auto waited = process->wait_checked();
  // Its last lines come before the exit event.
  stderr_task.join();
  remove_batch_temp_file(run.badwords_file, [host](std::string_view l) { host->log(l); });
  bool cancelled;
  {
    // An abort ends the group and then cancels, both under the batch lock: this read waits
    // for the cancel when the end it saw was the abort's.
    auto held = run.registry->lock();
    // Must be read before the cancel further down, which would make each run look aborted.
    cancelled = run.ctx->done();
  }
  const long long code = batch_exit_code(waited, cancelled);
  run.registry->emit_exit(run.run_id, code,
                          [host](const std::string& name, const json& payload) { host->emit_batch_event(name, payload); });
  run.ctx->cancel();
  // Whatever the tool left behind ends here.
  close_cli_batch_job(run.job.get(), "stream", [host](std::string_view l) { host->log(l); });
  run.registry->clear_registration(process);
}

}  // namespace tessaro::app
