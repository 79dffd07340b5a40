#include "base/json.h"

#include <gtest/gtest.h>

namespace tessaro {
namespace {

TEST(Json, ParseRefusesBadDocumentsWithoutThrowing) {
  EXPECT_EQ(parse_json(R"({"a":[1,2]})").value()["a"][1], 2);
  for (const char* bad : {"", "{", "[1,]", "1e400", "-1e400", R"({"n":1e999})"})
    EXPECT_FALSE(parse_json(bad).has_value()) << bad;
}

// A deep document is refused before it is built: copying one of a million levels would
// overflow the stack. Brackets inside strings are text and do not count.
TEST(Json, ParseRefusesNestingPastTheLimit) {
  auto nested = [](size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_TRUE(parse_json(nested(kMaxJsonDepth, '[', ']')).has_value());
  EXPECT_FALSE(parse_json(nested(kMaxJsonDepth + 1, '[', ']')).has_value());
  EXPECT_FALSE(parse_json(nested(1'000'000, '[', ']')).has_value());
  std::string objects;
  for (size_t i = 0; i <= kMaxJsonDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(kMaxJsonDepth + 1, '}');
  EXPECT_FALSE(parse_json(objects).has_value());
  const std::string text = "[[[\\\"" + std::string(kMaxJsonDepth * 2, '[');
  EXPECT_EQ(parse_json("{\"s\":\"" + text + "\"}").value()["s"], "[[[\"" + std::string(kMaxJsonDepth * 2, '['));
}

}  // namespace
}  // namespace tessaro
