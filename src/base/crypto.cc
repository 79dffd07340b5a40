/*
 * Wraps OpenSSL's digest, HMAC, base64 and random functions in calls on byte strings, with hex
 * coding written out by hand. The URL form of base64 is a translation of alphabet and padding
 * around the standard one, and the random ids are built from random_bytes through random_hex.
 * Malformed text and a failing random source come back as errors.
 */
#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace tessaro {

std::string sha256(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finish();
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}
// Ends the digest. The context is not initialised again, so one object serves for one digest and
// update must not follow.
std::string Sha256::finish() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &n);
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string hex_encode(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Taking unsigned char keeps bytes from 80 up positive, so the shift gives an index from 0 to
  // 15.
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Takes either case, unlike the encoder's lower case only: "4F" and "4f" both give 4 * 16 + 15 =
// 79.
Result<std::string> hex_decode(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2) return fail("encoding/hex: odd length hex string");
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return fail("encoding/hex: invalid byte");
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. Five bytes need 4 * 2 + 1 = 9, and the resize to n = 8 drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(n);
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4) return fail("illegal base64 data: length");
  std::string out(3 * (text.size() / 4) + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return fail("illegal base64 data");
  // EVP_DecodeBlock counts padding as zero bytes.
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  // "QQ==" decodes to n = 3 with pad = 2, leaving the single byte "A".
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// The byte "A" encodes to "QQ==" and comes out as "QQ"; the decoder works out the padding from the
// length.
std::string base64url_encode(std::string_view bytes) {
  std::string s = base64_encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

Result<std::string> base64url_decode(std::string_view text) {
  // One character past a whole group holds only six bits: no byte ends there.
  if (text.size() % 4 == 1) return fail("not base64url");
  std::string s(text);
  // Standard characters are refused rather than passed through, so that one value has no second
  // spelling in the other alphabet.
  for (char& c : s) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '+' || c == '/' || c == '=') return fail("not base64url");
  }
  while (s.size() % 4 != 0) s += '=';
  return base64_decode(s);
}

std::string hmac_sha256(std::string_view key, std::string_view msg) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), mac, &len);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // The lengths are compared first since CRYPTO_memcmp reads a.size() bytes from both; it does not
  // stop at the first difference.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::string> random_hex(size_t n) {
  auto b = random_bytes(n);
  if (!b) return std::unexpected(b.error());
  return hex_encode(*b);
}

Result<std::string> random_id(std::string_view prefix) {
  // 12 bytes give 24 hex characters after the prefix.
  auto h = random_hex(12);
  if (!h) return h;
  return std::string(prefix) + *h;
}

Result<std::string> random_bytes(size_t n) {
  std::string out(n, '\0');
  // RAND_bytes returns 1 on success. Anything else becomes an error, so the zero-filled buffer is
  // not handed out as random.
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return fail("crypto/rand: random source failed");
  return out;
}

}  // namespace tessaro
