/*
 * Turns the Authorization header of a request into a signed-in user and builds the JSON that shows
 * a user as a record. The token is checked against the secret and the clock first, and the id it
 * yields is then looked up in the store, so a bad token costs no lookup. When no user comes back
 * the response is already filled in, and the caller only has to return.
 */
#include "localcloud/server/auth.h"

#include <chrono>

#include "base/crypto.h"
#include "base/text.h"
#include "base/utc_time.h"
#include "localcloud/server/http_util.h"
#include "localcloud/server/service.h"
#include "localcloud/store/records.h"

namespace tessaro::localcloud {

Result<std::string> auth_secret(Store& st) { return st.secret("auth_secret"); }

json user_record(const User& u, int64_t created_at) {
  const std::string name = u.email.substr(0, u.email.find('@'));
  return {{"id", record_id_of(u.id)},
          {"collectionId", "_pb_users_auth_"},
          {"collectionName", "users"},
          {"email", u.email},
          {"emailVisibility", true},
          {"verified", true},
          {"name", name == "local" ? "Local User" : name},
          {"avatar", ""},
          {"created", utc_text(created_at, UtcForm::Spaced)},
          {"updated", utc_text(created_at, UtcForm::Spaced)}};
}

void record_error(httplib::Response& res, int status, const std::string& message, const json& data) {
  send_json(res, status, {{"status", status}, {"message", message}, {"data", data}});
}

std::optional<User> authenticate_token(Service& s, const std::string& secret, const httplib::Request& req,
                                       httplib::Response& res, TokenForm form) {
  // Picks the error shape by token form. The raw form has no place for the code, so only status
  // and message are sent there.
  auto deny = [&](int status, const std::string& code, const std::string& message) {
    if (form == TokenForm::Raw) {
      record_error(res, status, message);
    } else {
      refuse(res, status, status == 401 ? "unauthorized" : "forbidden", code, message);
    }
    return std::nullopt;
  };
  std::string token = req.get_header_value("Authorization");
  // A header with another scheme is cleared and so counts as missing, not invalid. "Bearer " has
  // seven characters, matched in any case, so "bearer abc" gives "abc". The substring views the
  // token's own buffer, hence the new string before the assignment.
  if (form == TokenForm::Bearer) {
    if (!starts_with_ci(token, "Bearer ")) token.clear();
    else token = std::string(trim(std::string_view(token).substr(7)));
  }
  if (token.empty()) return deny(401, "MISSING_TOKEN", "The request requires valid record authorization token.");
  auto id = verify_token(secret, token, s.now());
  if (!id) return deny(401, "INVALID_TOKEN", "The request requires valid record authorization token.");
  auto row = find_user(s.store(), *id);
  if (!row) {
    refuse(res, 500, "internal", "STORE_ERROR", row.error().text());
    return std::nullopt;
  }
  // A correctly signed token whose user is gone gets the same answer as a bad one.
  if (!*row) return deny(401, "INVALID_TOKEN", "The request requires valid record authorization token.");
  // The flag is read on each request, so disabling an account also stops the tokens it already
  // holds.
  if ((*row)->user.disabled) return deny(403, "USER_DISABLED", "The account is disabled.");
  return (*row)->user;
}

}  // namespace tessaro::localcloud
