#pragma once
// Signed sessions of the record API: HS256 tokens with the data folder's own secret, the user
// record that sign-in answers with, and the token checks that every account request makes.
#include <httplib.h>

#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "localcloud/server/tokens.h"
#include "localcloud/store/store.h"

namespace tessaro::localcloud {

class Service;

// Sessions last a week; clients refresh them in their last day.
constexpr int64_t kTokenSeconds = 7 * 24 * 3600;

// The data folder's token secret, made on first use and kept in the store's meta table.
Result<std::string> auth_secret(Store& st);

// The user record as the record API shows it.
json user_record(const User& u, int64_t created_at);

// How the token arrives: raw in Authorization (record API) or after "Bearer " (billing).
enum class TokenForm { Raw, Bearer };

// The signed-in user of the request, or nothing after answering 401 (no, forged or expired
// token) or 403 (disabled user). Record API refusals use its {status, message, data} shape.
std::optional<User> authenticate_token(Service& s, const std::string& secret, const httplib::Request& req,
                                       httplib::Response& res, TokenForm form);

// The record API's error shape: {"status", "message", "data"}.
void record_error(httplib::Response& res, int status, const std::string& message, const json& data = json::object());

}  // namespace tessaro::localcloud
