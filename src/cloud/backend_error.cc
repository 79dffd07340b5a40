/*
 * Turns a refusal's body into an Error carrying a BackendError payload, and answers questions
 * about errors from such payloads. The predicates look at the payload and not at the text, so an
 * error without one simply gives no status or false.
 */
#include "cloud/backend_error.h"

#include "base/text.h"

namespace tessaro::cloud {

Error backend_error(BackendError b) {
  // The text is taken before b is moved into the payload.
  std::string text = b.text();
  return Error(std::move(text)).with_payload(std::move(b));
}

std::string json_raw_string(const json* value) {
  if (!value || value->is_null()) return "";
  if (value->is_string()) return value->get<std::string>();
  return value->dump();
}

Error parse_tessaro_error_body(std::string_view what, int status, std::string_view body) {
  std::string fallback = format("Tessaro %s failed (%d): %s", {what, status, body});
  auto parsed = parse_json(body);
  if (!parsed) return backend_error({status, "", "", fallback, true});
  const json& doc = *parsed;
  if (!doc.is_object()) return backend_error({status, "", "", fallback, true});
  auto member = [&](const char* k) -> const json* {
    auto it = doc.find(k);
    return it == doc.end() ? nullptr : &*it;
  };
  std::string error = json_raw_string(member("error"));
  std::string code = json_raw_string(member("code"));
  std::string message = json_raw_string(member("message"));
  // "error" may be an object with its own code and message, which fill in only what the top level
  // lacks. {"error": {"code": "X", "message": "Too long"}} reads as "X: Too long", while
  // backend_error keeps the object's raw JSON.
  if (!error.empty() && member("error")->is_object()) {
    const json& nested = *member("error");
    auto sub = [&](const char* k) -> const json* {
      auto it = nested.find(k);
      return it == nested.end() ? nullptr : &*it;
    };
    if (code.empty()) code = json_raw_string(sub("code"));
    if (message.empty()) message = json_raw_string(sub("message"));
  }
  // A message wins over "error", and that over the fallback; the last argument marks the latter
  // two.
  std::string chosen = !message.empty() ? message : !error.empty() ? error : fallback;
  return backend_error({status, error, code, chosen, message.empty()});
}

std::optional<int> status_code_of(const Error& e) {
  if (const auto* b = e.find<BackendError>()) return b->status_code;
  if (const auto* h = e.find<HttpStatus>()) return h->status;
  return std::nullopt;
}

bool is_auth_error(const Error& e) {
  auto s = status_code_of(e);
  return s && (*s == 401 || *s == 403);
}

bool has_backend_code(const Error& e, std::string_view code) {
  const auto* b = e.find<BackendError>();
  // Both fields are compared, since a body may carry its code as the plain text of "error".
  return b && (b->code == code || b->backend_error == code);
}

bool is_song_limit_refusal(const Error& e) {
  return has_backend_code(e, "SONG_TOO_LONG") || has_backend_code(e, "SONG_DURATION_UNAVAILABLE");
}

}  // namespace tessaro::cloud
