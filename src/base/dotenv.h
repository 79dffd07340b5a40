#pragma once
// The optional .env file: NAME=VALUE lines that fill in variables the real environment lacks.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaro {

// Assignments in file order. Lines are trimmed; empty lines, '#' lines, lines without '=' or
// starting with it, and lines over 64 KiB are skipped. Quotes and escapes are kept as written.
std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text);

// Applies the file's assignments without overwriting variables that are already set.
// A file that cannot be read changes nothing.
void load_dotenv(const std::filesystem::path& file);

// .env beside the executable, or in the working folder when the executable is unknown.
std::filesystem::path default_dotenv_path();

}  // namespace tessaro
