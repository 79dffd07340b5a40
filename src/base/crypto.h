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
// Bytes from the system's secure random source.
Result<std::string> random_bytes(size_t n);

}  // namespace tessaro
