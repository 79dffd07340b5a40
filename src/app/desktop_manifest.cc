/*
 * Extracts the release version from a manifest body, checking size, JSON syntax, value type and
 * version format in that order; the first failure decides the error.
 */
#include "app/desktop_manifest.h"

#include "app/process_state.h"
#include "base/json.h"
#include "base/text.h"

namespace tessaro::app {

Result<std::string> decode_desktop_manifest(std::string_view body) {
  if (body.size() > kMaxDesktopManifest) return fail(format("desktop update manifest exceeds %d bytes", {kMaxDesktopManifest}));
  auto doc = parse_json(body);
  if (!doc) return fail(errorf("decode desktop update manifest: %w", {doc.error()}));
  std::string latest;
  // An absent or null version gets past this step with latest still empty; a number or a
  // non-object body fails here.
  if (doc->is_object() && doc->contains("version") && (*doc)["version"].is_string())
    latest = (*doc)["version"].get<std::string>();
  else if (!doc->is_object() || (doc->contains("version") && !(*doc)["version"].is_null()))
    return fail(errorf("decode desktop update manifest: %w", {Error("json: cannot unmarshal manifest version")}));
  if (!is_release_version(latest)) return fail(format("desktop update manifest has invalid version %q", {latest}));
  return latest;
}

}  // namespace tessaro::app
