#pragma once
// The optional .env file: NAME=VALUE lines that fill in variables the real environment lacks.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaro {

// Assignments in file order. Lines are trimmed; empty lines, '#' lines, lines without '=' or
// starting with it, and lines over 64 KiB are skipped. Quotes and escapes are kept as written.
std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text);

}  // namespace tessaro
