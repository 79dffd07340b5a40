#pragma once
// The songs the page may fetch by address. The page asks for a song by its path once; the
// file is registered under a random handle, and the shell serves the handle's bytes under its
// media address. An address never carries a path, so nothing but a file the user opened
// can be reached through it, and guessing a handle is hopeless.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessaro::app {

class MediaRegistry {
 public:
  // The handle of a readable regular file (a folder, device or pipe is refused: reading one
  // would hang or never end); the same path keeps its handle while the editor runs.
  Result<std::string> add(const std::filesystem::path& path);
  // Forgets the file's handle (a file about to be deleted).
  void remove(const std::filesystem::path& path);
  // The file registered under the handle; none for anything else.
  std::optional<std::filesystem::path> resolve(std::string_view handle) const;

  // Where the shell serves handles ("/bridge/media/", "app://localhost/media/"); empty until a
  // shell serves them.
  void set_base(std::string base);
  std::string base() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::filesystem::path, std::less<>> paths_;  // by handle
  std::map<std::filesystem::path, std::string> handles_;             // by path
  std::string base_;
};

// The Content-Type of an audio file, from its extension (MP3 when unknown).
std::string media_type_for(const std::filesystem::path& path);

}  // namespace tessaro::app
