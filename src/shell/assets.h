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
// A strong validator for an embedded file: the hash of its bytes, quoted, computed once.
std::string asset_etag(std::string_view data);
// Whether an If-None-Match header names this validator (a list, weak forms and "*" count).
bool etag_matches(std::string_view if_none_match, std::string_view etag);

}  // namespace tessaro::shell
