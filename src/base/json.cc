#include "base/json.h"

namespace tessaro {

Result<json> parse_json(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::parse_error& e) {
    return fail(e.what());
  }
}

}  // namespace tessaro
