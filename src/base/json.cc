#include "base/json.h"

#include "base/text.h"

namespace tessaro {

namespace {

// The deepest nesting of brackets outside strings; stops counting once past the limit. A
// document this finds too deep is refused whether or not it would parse.
size_t nesting_depth(std::string_view text) {
  size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      if (deepest > kMaxJsonDepth) break;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

Result<json> parse_json(std::string_view text) {
  if (nesting_depth(text) > kMaxJsonDepth)
    return fail(format("JSON nests deeper than %d levels", {kMaxJsonDepth}));
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    // Not only syntax: a number too large for a double ("1e400") is out of range, and that
    // is just as much a bad document.
    return fail(e.what());
  }
}

}  // namespace tessaro
