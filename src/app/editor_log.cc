/*
 * Sends each message to standard output and, once init_editor_log has opened it, to one log file
 * shared by all threads. A mutex guards every use of that file. With no file open, whether before
 * init, after close or because opening failed, messages still reach standard output.
 */
#include "app/editor_log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>

#include "base/files.h"
#include "base/text.h"
#include "base/file.h"
#include "platform/folders.h"

namespace tessaro {
namespace {

struct LogState {
  std::mutex mu;
  std::optional<File> file;
};

LogState& state() {
  static LogState* s = new LogState();  // lives until exit: threads may log during teardown
  return *s;
}

void print_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string timestamp() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

// Linux keeps logs in the XDG state folder, where the macOS build's ~/Library/Logs would be.
Result<std::filesystem::path> editor_log_dir() {
  auto state = platform::user_state_dir();
  if (!state) return state;
  return *state / "TessaroEditor";
}

void init_editor_log() {
  auto dir = editor_log_dir();
  if (!dir) {
    print_stdout(format("[pdbg] app: cannot find home directory for editor log: %v\n", {dir.error()}));
    return;
  }
  if (auto r = make_dirs(*dir, 0700); !r) {
    print_stdout(format("[pdbg] app: cannot create editor log directory: %v\n", {r.error()}));
    return;
  }
  auto f = File::open(*dir / "editor.log", File::Mode::WriteTruncate, 0600);
  if (!f) {
    print_stdout(format("[pdbg] app: cannot open editor log: %v\n", {f.error()}));
    return;
  }
  std::lock_guard lock(state().mu);
  state().file = std::move(*f);
}

void write_log(std::string_view message) {
  std::string line;
  // 24 covers what is added: opening bracket 1, timestamp 19, closing bracket and space 2, newline
  // 1, which makes 23.
  line.reserve(message.size() + 24);
  line += '[';
  line += timestamp();
  line += "] ";
  line += message;
  line += '\n';
  // Printed before the lock is taken, so two threads' lines may stand in a different order in the
  // file than on standard output.
  print_stdout(line);
  std::lock_guard lock(state().mu);
  if (state().file) {
    // Reported through print_stdout because write_log would lock mu again, and a std::mutex must
    // not be locked twice by one thread.
    if (auto r = state().file->write_all(line); !r)
      print_stdout(format("[pdbg] app: editor log write failed: %v\n", {r.error()}));
  }
}

std::filesystem::path editor_log_path() {
  std::lock_guard lock(state().mu);
  return state().file ? state().file->path() : std::filesystem::path();
}

void close_editor_log() {
  std::lock_guard lock(state().mu);
  state().file.reset();
}

}  // namespace tessaro
