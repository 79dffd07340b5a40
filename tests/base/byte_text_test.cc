#include "base/byte_text.h"

#include <gtest/gtest.h>

namespace tessaro {
namespace {

#define FFFD "\xEF\xBF\xBD"

// Every byte string comes back from its text form exactly, and the text form is always
// JSON-writable; ordinary text is left alone.
TEST(ByteText, TextFormIsValidUtf8AndGivesTheBytesBack) {
  struct Case {
    std::string bytes, text, display;
  };
  const Case cases[] = {
      {"/music/song.mp3", "/music/song.mp3", "/music/song.mp3"},
      {"/m/Café – ä.mp3", "/m/Café – ä.mp3", "/m/Café – ä.mp3"},
      {"/m/caf\xE9.mp3", "/m/caf" FFFD "E9.mp3", "/m/caf" FFFD ".mp3"},
      {"\xFF\xFE", FFFD "FF" FFFD "FE", FFFD FFFD},
      // A cut-off sequence, an over-long one and an encoded surrogate are bytes, not text.
      {"a\xC3", "a" FFFD "C3", "a" FFFD},
      {"\xC0\xAF", FFFD "C0" FFFD "AF", FFFD FFFD},
      {"\xED\xA0\x80", FFFD "ED" FFFD "A0" FFFD "80", FFFD FFFD FFFD},
      // A real U+FFFD stays as it is unless it would read as an escape.
      {"bad " FFFD " name", "bad " FFFD " name", "bad " FFFD " name"},
      {FFFD "E9", FFFD "EF" FFFD "BF" FFFD "BD" "E9", FFFD "E9"},
      {FFFD "e9", FFFD "e9", FFFD "e9"},
      {FFFD "A", FFFD "A", FFFD "A"},
      {FFFD "A\xE9", FFFD "A" FFFD "E9", FFFD "A" FFFD},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(bytes_to_text(c.bytes), c.text);
    EXPECT_TRUE(is_valid_utf8(bytes_to_text(c.bytes)));
    EXPECT_EQ(text_to_bytes(bytes_to_text(c.bytes)), c.bytes);
    EXPECT_EQ(display_text(c.bytes), c.display);
    EXPECT_NO_THROW((void)json(bytes_to_text(c.bytes)).dump());
  }
  // Every single byte and every pair of bytes: the round trip holds without exception.
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b) {
      std::string bytes{static_cast<char>(a), static_cast<char>(b), '\xBD'};
      ASSERT_EQ(text_to_bytes(bytes_to_text(bytes)), bytes) << a << " " << b;
      ASSERT_TRUE(is_valid_utf8(bytes_to_text(bytes))) << a << " " << b;
    }
}

TEST(ByteText, JsonValuesConvertEveryStringKeysIncluded) {
  json v = {{"paths", {"/a/caf\xE9", "/b/ok"}}, {"n", 3}, {"k\xE9y", {{"deep", "x\xFF"}}}};
  json before = v;
  ASSERT_TRUE(json_needs_text(v));
  json_bytes_to_text(v);
  EXPECT_EQ(v["paths"][0], "/a/caf" FFFD "E9");
  EXPECT_EQ(v["k" FFFD "E9y"]["deep"], "x" FFFD "FF");
  EXPECT_NO_THROW((void)v.dump());
  json_text_to_bytes(v);
  EXPECT_EQ(v, before);
  ordered_json o = {{"z", "\xE9"}, {"a", 1}};
  json_bytes_to_text(o);
  EXPECT_EQ(o.dump(), "{\"z\":\"" FFFD "E9\",\"a\":1}");
}

}  // namespace
}  // namespace tessaro
