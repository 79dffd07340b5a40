#pragma once
// Refusals of the cloud service as one error type, and the questions callers ask of errors
// (which HTTP status, an auth failure, a song-length refusal).
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace tessaro::cloud {

// The payload of a refusal; the Error's text is code + ": " + message, or message alone.
struct BackendError {
  int status_code = 0;
  std::string backend_error;
  std::string code;
  std::string message;
  // The message is not the body's own text (it came from "error" or the fall-back), so it is
  // no sentence for a user.
  bool message_is_fallback = false;
  std::string text() const { return code.empty() ? message : code + ": " + message; }
};
Error backend_error(BackendError b);

// Any other error that knows its HTTP status.
struct HttpStatus {
  int status = 0;
};

// The text of a raw JSON value: "" for absent/null, the decoded text of a string, raw JSON else.
std::string json_raw_string(const json* value);
// Decodes a refusal body ({"error": ..., "code": ..., "message": ...}); anything else falls back
// to "Tessaro <what> failed (<status>): <body>".
Error parse_tessaro_error_body(std::string_view what, int status, std::string_view body);

std::optional<int> status_code_of(const Error& e);
bool is_auth_error(const Error& e);
bool has_backend_code(const Error& e, std::string_view code);
bool is_song_limit_refusal(const Error& e);

}  // namespace tessaro::cloud
