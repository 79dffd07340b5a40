#pragma once
// JSON types: `json` for maps whose member order does not matter, `ordered_json` where the
// wire order is fixed.
#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"

namespace tessaro {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Parses text; the error carries the parser's explanation.
Result<json> parse_json(std::string_view text);

}  // namespace tessaro
