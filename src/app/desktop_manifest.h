#pragma once
// The release server's desktop manifest ({"version": "v1.4.0"}), read on its own so any bytes
// can be checked against it.
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessaro::app {

// Bytes of the manifest kept; a longer one is refused before it is parsed.
inline constexpr size_t kMaxDesktopManifest = 4096;

// The manifest's release version ("v1.4.0"); an error for a body over kMaxDesktopManifest, one
// that is not JSON (or nests past kMaxJsonDepth), or a missing or malformed version.
Result<std::string> decode_desktop_manifest(std::string_view body);

}  // namespace tessaro::app
