#pragma once
// Strings of bytes as JSON text. A Linux file name may hold any bytes, but JSON (and the page
// behind it) carries only Unicode, so every string that crosses a JSON edge the backend owns
// (bridge results and events, the browser chooser's listing, the batch tool's lines) goes out
// through to_text and comes back through from_text.
//
// The text form: a byte that is not part of valid UTF-8 becomes U+FFFD followed by its value
// in two upper-case hex digits ("caf\xE9" -> "caf\uFFFDE9"). A U+FFFD already in the bytes
// that is followed by two upper-case hex digits has its own three bytes written that way, so
// from_text(to_text(b)) == b for every b. Anything else, valid UTF-8 with no such sequence
// (nearly every string), is its own text form, unchanged in both directions.
#include <string>
#include <string_view>

#include "base/json.h"

namespace tessaro {

bool is_valid_utf8(std::string_view bytes);

// The reversible text form: always valid UTF-8.
std::string bytes_to_text(std::string_view bytes);
// The bytes a text form stands for; a string in no text form is returned as it is.
std::string text_to_bytes(std::string_view text);
// For people: every byte that is not valid UTF-8 shown as U+FFFD. Not reversible.
std::string display_text(std::string_view bytes);

// Every string in the value (object keys included) in its text form / its bytes.
void json_bytes_to_text(json& value);
void json_bytes_to_text(ordered_json& value);
void json_text_to_bytes(json& value);
// Whether json_bytes_to_text would change anything, so callers can skip a copy. A text form
// is no fixed point (its escapes would be escaped again): convert each value exactly once.
bool json_needs_text(const json& value);

}  // namespace tessaro
