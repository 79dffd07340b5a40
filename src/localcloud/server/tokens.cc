/*
 * Signs HS256 session tokens, checks them, and converts user ids to and from the record ids they
 * carry. sign_token joins encoded header, payload and HMAC with dots; verify_token checks shape,
 * header and signature before it reads expiry, type and id. Nothing is stored, so a token holds
 * until it expires or the secret changes.
 */
#include "localcloud/server/tokens.h"

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"

namespace tessaro::localcloud {

// User 42 becomes "u00000000000042". An id of more than 14 digits would give a longer string,
// which user_id_of rejects.
std::string record_id_of(int64_t user_id) { return format("u%014d", {user_id}); }

std::optional<int64_t> user_id_of(const std::string& record_id) {
  if (record_id.size() != 15 || record_id[0] != 'u') return std::nullopt;
  int64_t id = 0;
  // Exactly 14 digits are read, at most 99999999999999, so the sum cannot overflow int64_t.
  for (size_t i = 1; i < record_id.size(); ++i) {
    char c = record_id[i];
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + (c - '0');
  }
  return id;
}

namespace {

const std::string& token_header() {
  static const std::string h = base64url_encode(R"({"alg":"HS256","typ":"JWT"})");
  return h;
}

}  // namespace

std::string sign_token(const std::string& secret, int64_t user_id, int64_t expires) {
  ordered_json payload = {{"collectionId", "_pb_users_auth_"},
                          {"exp", expires},
                          {"id", record_id_of(user_id)},
                          {"refreshable", true},
                          {"type", "auth"}};
  std::string signing_input = token_header() + "." + base64url_encode(payload.dump());
  return signing_input + "." + base64url_encode(hmac_sha256(secret, signing_input));
}

std::optional<int64_t> verify_token(const std::string& secret, const std::string& token, int64_t now) {
  // An empty secret would make every signature guessable; no token is valid without one.
  if (secret.empty()) return std::nullopt;
  const size_t a = token.find('.');
  // Without a first dot the second search is skipped, because npos + 1 wraps to 0 and would search
  // from the beginning.
  const size_t b = a == std::string::npos ? a : token.find('.', a + 1);
  if (b == std::string::npos || token.find('.', b + 1) != std::string::npos) return std::nullopt;
  // Only our own header is accepted, so no "alg" in a token can choose how it is checked.
  if (token.compare(0, a, token_header()) != 0 || a != token_header().size()) return std::nullopt;
  // The HMAC runs over the received text before the second dot, the same span sign_token signed.
  const std::string want = base64url_encode(hmac_sha256(secret, std::string_view(token).substr(0, b)));
  const std::string_view got = std::string_view(token).substr(b + 1);
  if (!constant_time_equal(got, want)) return std::nullopt;
  auto payload_text = base64url_decode(std::string_view(token).substr(a + 1, b - a - 1));
  if (!payload_text) return std::nullopt;
  auto payload = parse_json(*payload_text);
  if (!payload || !payload->is_object()) return std::nullopt;
  const json& p = *payload;
  // A token whose exp equals now has already expired.
  if (!p.contains("exp") || !p["exp"].is_number_integer() || p["exp"].get<int64_t>() <= now) return std::nullopt;
  if (p.value("type", "") != "auth" || !p.contains("id") || !p["id"].is_string()) return std::nullopt;
  return user_id_of(p["id"].get<std::string>());
}

}  // namespace tessaro::localcloud
