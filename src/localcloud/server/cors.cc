/*
 * Decides which page origins may read an answer, writes the matching headers and answers
 * preflights. The origin is compared with one fixed value and two loopback prefixes that need a
 * port. A true result means the response is complete and the request must go no further.
 */
#include "localcloud/server/cors.h"

#include "localcloud/server/http_util.h"

namespace tessaro::localcloud {

namespace {

bool is_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool allowed_origin(const std::string& origin) {
  if (origin == "app://localhost") return true;
  for (std::string_view host : {"http://127.0.0.1:", "http://localhost:"}) {
    if (origin.starts_with(host) && is_port(std::string_view(origin).substr(host.size()))) return true;
  }
  return false;
}

bool apply_cors(const httplib::Request& req, httplib::Response& res) {
  // Both forms are tested so that "/controls" is not mistaken for the control API.
  const bool control = req.path.starts_with("/control/") || req.path == "/control";
  const std::string origin = req.get_header_value("Origin");
  const bool allowed = !control && allowed_origin(origin);
  // Set for refused origins too, since a cache could otherwise hand one origin's answer to
  // another.
  res.set_header("Vary", "Origin");
  if (allowed) {
    res.set_header("Access-Control-Allow-Origin", origin);
    res.set_header("Access-Control-Expose-Headers", "Retry-After, Content-Length");
  }
  // Other methods go on to their handler even without an allowed origin; the browser then keeps
  // the answer from the page.
  if (req.method != "OPTIONS") return false;
  if (!allowed) {
    refuse(res, 403, "forbidden", "ORIGIN_NOT_ALLOWED", "Requests from this origin are not allowed.");
    return true;
  }
  res.status = 204;
  res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  res.set_header("Access-Control-Allow-Headers",
                 "Authorization, Content-Type, Accept, Accept-Language, X-API-Key, Cache-Control");
  // Browsers may reuse this preflight answer for 600 seconds, ten minutes.
  res.set_header("Access-Control-Max-Age", "600");
  return true;
}

}  // namespace tessaro::localcloud
