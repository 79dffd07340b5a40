#pragma once
// JSON types: `json` for maps whose member order does not matter, `ordered_json` where the
// wire order is fixed.
#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"

namespace tessaro {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects parse_json takes. The parser itself keeps its own
// stack, but copying, comparing and writing a document recurse once per level, so a hostile
// "[[[[..." of a few megabytes would end the process on the first copy. Nothing this program
// reads (answers, settings, call arguments, tool output) nests beyond a handful of levels.
inline constexpr size_t kMaxJsonDepth = 64;

// Parses text; the error carries the parser's explanation. A document nested deeper than
// kMaxJsonDepth is refused before anything is built.
Result<json> parse_json(std::string_view text);

}  // namespace tessaro
