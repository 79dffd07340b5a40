#pragma once
// Shared pieces of the endpoint families: JSON answers, refusal bodies and the API key check.
#include <httplib.h>

#include <optional>
#include <string>

#include "base/json.h"
#include "localcloud/store/store.h"

namespace tessaro::localcloud {

class Service;

// The standard reason phrase of an HTTP status ("Too Many Requests").
std::string reason_phrase(int status);

void send_json(httplib::Response& res, int status, const json& body);
// A refusal body: {"error": error, "code": code, "message": message}.
void refuse(httplib::Response& res, int status, const std::string& error, const std::string& code,
            const std::string& message);

// The caller's user from the "X-API-Key" header, or nothing after answering 400/401/403. A
// key in the query string is refused outright: URLs end up in logs and histories.
std::optional<User> authenticate(Service& s, const httplib::Request& req, httplib::Response& res);

// The request body as a JSON object, or nothing after answering 400.
std::optional<json> json_body(const httplib::Request& req, httplib::Response& res);

// A non-negative whole-number query parameter (at most nine digits), the default when absent;
// nothing when malformed.
std::optional<int64_t> count_param(const httplib::Request& req, const char* name, int64_t dflt);

}  // namespace tessaro::localcloud
