#pragma once
// The desktop's file manager, reached through the freedesktop interfaces and tools.
#include <filesystem>

#include "base/error.h"

namespace tessaro::app {

// Shows the file selected in the file manager; falls back to opening its folder.
Result<> show_in_file_manager(const std::filesystem::path& file);
// Opens a folder with the desktop's default handler.
Result<> open_folder(const std::filesystem::path& folder);

}  // namespace tessaro::app
