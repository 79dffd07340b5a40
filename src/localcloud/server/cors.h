#pragma once
// Cross-origin access for the interface: its web view (app://localhost) and browser mode
// (http://127.0.0.1:N, http://localhost:N) call the service from pages of another origin.
#include <httplib.h>

#include <string>

namespace tessaro::localcloud {

// Whether a page of this origin may read the service's answers.
bool allowed_origin(const std::string& origin);

// Adds the CORS headers for an allowed origin. Answers a preflight (OPTIONS) itself and then
// returns true; the control API is never opened to pages.
bool apply_cors(const httplib::Request& req, httplib::Response& res);

}  // namespace tessaro::localcloud
