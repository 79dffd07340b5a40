#pragma once
// The core library's standard log: what the batch tool and other users of the core library
// see when they pass no sink of their own. The editor has its own log in app/.
#include <cstdio>
#include <string_view>

namespace tessaro {

// "YYYY/MM/DD HH:MM:SS message" on standard error.
void standard_log(std::string_view message);

// Writes line plus '\n' in one write and flushes, so lines from concurrent renders never
// interleave inside a line.
void print_line(std::FILE* out, std::string_view line);

}  // namespace tessaro
