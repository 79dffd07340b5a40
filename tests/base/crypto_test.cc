/*
 * Compares hashes and encodings with fixed vectors, and sends short strings through encode and
 * decode to get them back. Lengths around the three-byte group of base64 exercise its padding, and
 * malformed text has to be refused.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

namespace tessaro {
namespace {

TEST(Crypto, Sha256KnownVectorsWholeAndStreamed) {
  EXPECT_EQ(hex_encode(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Feeding "ab" and then "c" must give the digest of "abc", wherever the input is cut.
  Sha256 h;
  h.update("ab");
  h.update("c");
  EXPECT_EQ(hex_encode(h.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypto, Base64AndHexRoundTrip) {
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", std::string("\0\xff\x10", 3)}) {
    EXPECT_EQ(base64_decode(base64_encode(s)).value(), s);
    EXPECT_EQ(hex_decode(hex_encode(s)).value(), s);
  }
  EXPECT_EQ(base64_encode("foob"), "Zm9vYg==");
  EXPECT_FALSE(base64_decode("Zm9"));
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
}

TEST(Crypto, Base64UrlRoundTripAndRefusals) {
  // 0xfb 0xff makes both characters the URL alphabet replaces.
  EXPECT_EQ(base64url_encode(std::string("\xfb\xff", 2)), "-_8");
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", std::string("\xfb\xff\x00", 3)}) {
    EXPECT_EQ(base64url_decode(base64url_encode(s)).value(), s);
  }
  // Plus and slash belong to the standard alphabet, padding is refused, and a lone character
  // carries 6 bits, too few for a byte.
  for (const char* bad : {"+_8", "-/8", "Zm8=", "Z"}) EXPECT_FALSE(base64url_decode(bad)) << bad;
}

TEST(Crypto, HmacAndConstantTimeEqual) {
  // RFC 4231, test case 2.
  EXPECT_EQ(hex_encode(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
  EXPECT_TRUE(constant_time_equal("", ""));
}

TEST(Crypto, RandomBytesDiffer) {
  auto a = random_bytes(16), b = random_bytes(16);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 16u);
  EXPECT_NE(*a, *b);
  auto id = random_id("job_");
  ASSERT_TRUE(id);
  // Four characters of prefix, then 24 hex digits, which stand for 12 bytes.
  EXPECT_EQ(id->size(), 4u + 24u);
  EXPECT_EQ(id->substr(0, 4), "job_");
  EXPECT_TRUE(hex_decode(id->substr(4)));
}

}  // namespace
}  // namespace tessaro
