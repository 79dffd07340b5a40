#pragma once
// The editor log: every diagnostic line of the editor goes to standard output and to
// <state>/TessaroEditor/editor.log (XDG state, ~/.local/state by default), which each start
// truncates. The core library shared
// with the batch tool never writes here.
#include <filesystem>
#include "base/error.h"
#include "base/log_fn.h"
#include <string>
#include <string_view>

namespace tessaro {

// The folder of the editor's logs (the local service's log lies beside editor.log).
Result<std::filesystem::path> editor_log_dir();
// Opens (truncating) the log file; problems are printed as "[pdbg] ..." and leave file
// logging off.
void init_editor_log();
// "[YYYY-MM-DD HH:MM:SS] message\n" to standard output, then to the file under the log mutex.
void write_log(std::string_view message);
// Path of the open log file (empty when file logging is off).
std::filesystem::path editor_log_path();
// Closes the log file (tests; a normal run keeps it open until exit).
void close_editor_log();

}  // namespace tessaro
