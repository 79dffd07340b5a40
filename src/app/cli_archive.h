#pragma once
// Taking the batch tool out of its release archive: only the program's bytes, written into a
// file the caller already holds open, so no entry of the archive can write anywhere else.
#include <filesystem>
#include <string>

#include "base/error.h"
#include "base/file.h"

namespace tessaro::app {

// An asset named "*.zip" (exact case) is a zip archive, anything else a gzip-compressed tar.
// The program is the first regular-file entry (not a folder, link or hard link) whose last
// path element is exactly the tool's name. An entry met before it whose path is absolute or
// climbs out with ".." refuses the whole archive.
Result<> extract_cli_binary(const std::filesystem::path& archive, File& dest, const std::string& asset_name);

}  // namespace tessaro::app
