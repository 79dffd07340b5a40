#pragma once
// The interface's built files, embedded in the program and served by both transports.
#include <optional>
#include <string>
#include <string_view>

namespace tessaro::shell {

struct Asset {
  std::string_view data;
  std::string mime;  // with charset for text types
};

// MIME type by the path's extension; unknown extensions are served as bytes, never sniffed.
std::string mime_for(std::string_view path);
// The file for a URL path ("/" and "" are the entry page; query and fragment are ignored).
// Paths that climb out of the bundle find nothing.
std::optional<Asset> find_asset(std::string_view url_path);

}  // namespace tessaro::shell
