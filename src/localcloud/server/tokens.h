#pragma once
// Session tokens of the record API: HS256 with the data folder's own secret, only our own
// header accepted, and the record ids they name.
#include <cstdint>
#include <optional>
#include <string>

namespace tessaro::localcloud {

// The record id of a user ("u" and 14 digits: ids of the record API are 15 characters).
std::string record_id_of(int64_t user_id);
std::optional<int64_t> user_id_of(const std::string& record_id);

std::string sign_token(const std::string& secret, int64_t user_id, int64_t expires);
// The user id of a well-formed, correctly signed, unexpired session token; nothing otherwise.
// The signature is checked before the payload is decoded, so only our own payloads are read.
std::optional<int64_t> verify_token(const std::string& secret, const std::string& token, int64_t now);

}  // namespace tessaro::localcloud
