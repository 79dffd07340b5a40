#include "base/json.h"

namespace tessaro {

Result<json> parse_json(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    // Not only syntax: a number too large for a double ("1e400") is out of range, and that
    // is just as much a bad document.
    return fail(e.what());
  }
}

}  // namespace tessaro
