#include "base/json.h"

#include <gtest/gtest.h>

namespace tessaro {
namespace {

TEST(Json, ParseRefusesBadDocumentsWithoutThrowing) {
  EXPECT_EQ(parse_json(R"({"a":[1,2]})").value()["a"][1], 2);
  for (const char* bad : {"", "{", "[1,]", "1e400", "-1e400", R"({"n":1e999})"})
    EXPECT_FALSE(parse_json(bad).has_value()) << bad;
}

}  // namespace
}  // namespace tessaro
