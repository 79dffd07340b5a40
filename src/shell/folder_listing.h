#pragma once
// One folder's entries for browser mode's in-page file chooser. Only names and whether each
// is a folder leave the machine; never file contents.
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace tessaro::shell {

// Folders with more entries are cut here (and say so), so a huge folder cannot stall the page.
inline constexpr size_t kMaxListedEntries = 5000;

// {"path": canonical folder, "parent": its parent or null at the root,
//  "entries": [{"name", "dir"}] folders first, then by name, "truncated": bool}.
// The path must be absolute; "~" and an empty path mean the home folder. Paths and names on
// both sides are in the text form of base/byte_text.h, so a name that is not UTF-8 is listed
// and can be asked for.
Result<json> list_folder(const std::string& path, const std::string& home);

}  // namespace tessaro::shell
