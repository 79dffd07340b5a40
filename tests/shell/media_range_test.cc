// Which part of a song a Range header gets, as RFC 9110 decides it.
#include "shell/media_range.h"

#include <gtest/gtest.h>

namespace tessaro::shell {
namespace {

TEST(MediaSlice, RangeHeadersAgainstA1000ByteFile) {
  struct Case {
    const char* range;
    MediaSlice want;
  };
  const Case cases[] = {
      {"", {200, 0, 1000, ""}},
      {"bytes=0-99", {206, 0, 100, "bytes 0-99/1000"}},
      {"bytes=0-0", {206, 0, 1, "bytes 0-0/1000"}},
      {"bytes=400-599", {206, 400, 200, "bytes 400-599/1000"}},
      {"bytes=500-", {206, 500, 500, "bytes 500-999/1000"}},
      {"bytes=0-", {206, 0, 1000, "bytes 0-999/1000"}},
      {"bytes=900-5000", {206, 900, 100, "bytes 900-999/1000"}},  // cut at the end
      {"bytes=999-999", {206, 999, 1, "bytes 999-999/1000"}},
      {"bytes=-100", {206, 900, 100, "bytes 900-999/1000"}},
      {"bytes=-5000", {206, 0, 1000, "bytes 0-999/1000"}},  // a suffix longer than the file
      {"Bytes = 10-19 ", {206, 10, 10, "bytes 10-19/1000"}},  // the unit is case-insensitive
      // Nothing of the file is in the range: 416 with the size.
      {"bytes=1000-", {416, 0, 0, "bytes */1000"}},
      {"bytes=1000-2000", {416, 0, 0, "bytes */1000"}},
      {"bytes=-0", {416, 0, 0, "bytes */1000"}},
      {"bytes=99999999999999999999999-", {416, 0, 0, "bytes */1000"}},
      // Invalid or not understood: ignored, the whole file.
      {"bytes=5-2", {200, 0, 1000, ""}},
      {"bytes=abc-", {200, 0, 1000, ""}},
      {"bytes=-", {200, 0, 1000, ""}},
      {"bytes=1-2x", {200, 0, 1000, ""}},
      {"bytes 0-10", {200, 0, 1000, ""}},
      {"items=0-10", {200, 0, 1000, ""}},
      {"bytes=0-1,5-6", {200, 0, 1000, ""}},  // several ranges are not served as parts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    EXPECT_EQ(media_slice(c.range, 1000), c.want);
  }
}

TEST(MediaSlice, AnEmptyFileHasNoPartToGive) {
  EXPECT_EQ(media_slice("", 0), (MediaSlice{200, 0, 0, ""}));
  EXPECT_EQ(media_slice("bytes=0-", 0), (MediaSlice{416, 0, 0, "bytes */0"}));
  EXPECT_EQ(media_slice("bytes=-10", 0), (MediaSlice{416, 0, 0, "bytes */0"}));
}

}  // namespace
}  // namespace tessaro::shell
