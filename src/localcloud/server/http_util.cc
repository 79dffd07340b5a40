/*
 * Builds JSON answers and reads the common inputs of a request: the API key, a JSON body and
 * numeric parameters. Refusals pass through one function, so they share a shape. The key and body
 * readers write the refusal themselves and return nothing, after which the caller must just
 * return; the number reader leaves the answer to its caller.
 */
#include "localcloud/server/http_util.h"

#include <chrono>
#include <cstdio>

#include "base/text.h"
#include "localcloud/server/service.h"

namespace tessaro::localcloud {

std::string reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // A status outside the table still gets a text: 418 gives "HTTP 418".
    default: return "HTTP " + std::to_string(status);
  }
}

void send_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void refuse(httplib::Response& res, int status, const std::string& error, const std::string& code,
            const std::string& message) {
  json body = json::object();
  body["error"] = error;
  // An empty code leaves the member out instead of sending an empty string.
  if (!code.empty()) body["code"] = code;
  body["message"] = message;
  send_json(res, status, body);
}

std::optional<User> authenticate(Service& s, const httplib::Request& req, httplib::Response& res) {
  // This runs before the header is read, so a valid header does not excuse a key in the URL. Names
  // are lowered first: "API_Key" is caught as "api_key".
  for (const auto& [name, value] : req.params) {
    std::string n = to_lower(name);
    if (n == "apikey" || n == "api_key" || n == "api-key" || n == "key" || n == "x-api-key" ||
        n == "token" || n == "access_token") {
      refuse(res, 400, "bad_request", "API_KEY_IN_QUERY",
             "API keys are accepted only in the X-API-Key header, never in the URL.");
      return std::nullopt;
    }
  }
  std::string key = req.get_header_value("X-API-Key");
  if (key.empty()) {
    refuse(res, 401, "unauthorized", "MISSING_API_KEY", "An API key is required in the X-API-Key header.");
    return std::nullopt;
  }
  auto found = s.store().find_key(key);
  // A failed lookup is a server error and says nothing about the key; an unknown key is a
  // successful lookup with its own state.
  if (!found) {
    refuse(res, 500, "internal", "STORE_ERROR", found.error().text());
    return std::nullopt;
  }
  switch (found->state) {
    case KeyState::Unknown:
      refuse(res, 401, "unauthorized", "INVALID_API_KEY", "The API key is not valid.");
      return std::nullopt;
    case KeyState::Revoked:
      refuse(res, 403, "forbidden", "API_KEY_REVOKED", "The API key has been revoked or its account is disabled.");
      return std::nullopt;
    case KeyState::Valid:
      break;
  }
  return found->user;
}

std::optional<json> json_body(const httplib::Request& req, httplib::Response& res) {
  auto j = parse_json(req.body);
  // Valid JSON that is not an object, such as an array or a bare number, is refused like broken
  // text, so callers can look up members directly.
  if (!j || !j->is_object()) {
    refuse(res, 400, "bad_request", "INVALID_JSON", "The request body must be a JSON object.");
    return std::nullopt;
  }
  return *j;
}

// Only an absent parameter yields the default; one present but empty is malformed. The default is
// returned unchecked.
std::optional<int64_t> count_param(const httplib::Request& req, const char* name, int64_t dflt) {
  if (!req.has_param(name)) return dflt;
  const std::string v = req.get_param_value(name);
  // Nine digits give at most 999999999, so the sum below cannot overflow.
  if (v.empty() || v.size() > 9) return std::nullopt;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    // Shifts the digits in one by one: "120" goes 1, 12, 120. A sign is not a digit, so "-5" is
    // refused above.
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace tessaro::localcloud
