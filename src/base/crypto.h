#pragma once
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessaro {

// Raw 32-byte SHA-256 digest.
std::string sha256(std::string_view data);
// Streaming digest for large inputs.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  std::string finish();  // raw digest

 private:
  void* ctx_;
};

std::string hex_encode(std::string_view bytes);  // lower case
Result<std::string> hex_decode(std::string_view hex);
std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);
// Base64 with the URL alphabet and no padding (tokens, PKCE challenges).
std::string base64url_encode(std::string_view bytes);
// Refuses the standard alphabet's '+' and '/' and any padding.
Result<std::string> base64url_decode(std::string_view text);
// Raw 32-byte HMAC-SHA256 of msg under key.
std::string hmac_sha256(std::string_view key, std::string_view msg);
// Equality in time that depends only on the lengths, for secrets compared with input.
bool constant_time_equal(std::string_view a, std::string_view b);
// Bytes from the system's secure random source.
Result<std::string> random_bytes(size_t n);
// n random bytes as lower-case hex: secrets and tokens.
Result<std::string> random_hex(size_t n);
// A record id: the prefix and 12 random bytes in hex ("job_…").
Result<std::string> random_id(std::string_view prefix);

}  // namespace tessaro
