/*
 * Checks the text helpers against tables of exact strings: printf-like formatting, errors that
 * wrap a cause, short floats, durations, UTC dates and quoting. Wrong arguments to format show up
 * as markers in the text rather than as failures.
 */
#include "base/text.h"
#include "base/utc_time.h"

#include <gtest/gtest.h>

namespace tessaro {
namespace {

using namespace std::chrono_literals;

TEST(Format, PrintfVerbsAndExtras) {
  Error cause("disk full");
  struct Case {
    std::string got, want;
  } cases[] = {
      {format("%s=%d", {"a", 42}), "a=42"},
      {format("%.3f|%.6f", {1.23456, 0.1}), "1.235|0.100000"},
      {format("%q", {"say \"hi\"\n\x01"}), "\"say \\\"hi\\\"\\n\\x01\""},
      {format("%t %t", {true, false}), "true false"},
      {format("%v %v %v", {7, 0.5, cause}), "7 0.5 disk full"},
      {format("%x %X %x", {255, 255u, "hi"}), "ff FF 6869"},
      {format("%5d|%-4s|%05d", {42, "ab", -7}), "   42|ab  |-0007"},
      {format("100%%", {}), "100%"},
      {format("%d", {}), "%!d(MISSING)"},
      {format("%d", {"text"}), "%!d(text)"},
      {format("x", {1}), "x%!(EXTRA 1)"},
  };
  // A verb without an argument, an argument of the wrong type and a surplus argument each leave a
  // %! marker.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, ErrorfKeepsTheWrappedCause) {
  struct Code {
    int n;
  };
  Error inner = Error("refused").with_payload(Code{429});
  Error outer = errorf("upload %s: %w", {"song.mp3", inner});
  EXPECT_EQ(outer.text(), "upload song.mp3: refused");
  // The payload is found through the outer error, since %w keeps the inner error and not just its
  // text.
  ASSERT_NE(outer.find<Code>(), nullptr);
  EXPECT_EQ(outer.find<Code>()->n, 429);
  EXPECT_FALSE(errorf("plain %v", {inner}).is<Code>());  // %v keeps the text only
}

// 123456 stays in plain digits while 1e6 turns to exponent form, with at least two exponent
// digits.
TEST(Format, ShortestFloatsLikeV) {
  EXPECT_EQ(shortest_float(0.1), "0.1");
  EXPECT_EQ(shortest_float(128), "128");
  EXPECT_EQ(shortest_float(123456), "123456");
  EXPECT_EQ(shortest_float(1e6), "1e+06");
  EXPECT_EQ(shortest_float(0.00001), "1e-05");
  EXPECT_EQ(shortest_float(-2.5), "-2.5");
}

TEST(Format, GoDurations) {
  EXPECT_EQ(go_duration(15min), "15m0s");
  EXPECT_EQ(go_duration(90s), "1m30s");
  EXPECT_EQ(go_duration(1500ms), "1.5s");
  EXPECT_EQ(go_duration(250ms), "250ms");
  EXPECT_EQ(go_duration(0s), "0s");
  // Zero units between larger and smaller ones are kept, hence 0m in 2h0m3s.
  EXPECT_EQ(go_duration(2h + 3s), "2h0m3s");
  EXPECT_EQ(go_duration(-5s), "-5s");
}

TEST(UtcText, EveryFormAroundADayAndYearEnd) {
  struct Case {
    int64_t t;
    UtcForm form;
    const char* want;
  } cases[] = {
      {0, UtcForm::Iso, "1970-01-01T00:00:00Z"},
      {784111777, UtcForm::Iso, "1994-11-06T08:49:37Z"},
      {784111777, UtcForm::Spaced, "1994-11-06 08:49:37.000Z"},
      {784111777, UtcForm::Day, "1994-11-06"},
      {1704067199, UtcForm::Iso, "2023-12-31T23:59:59Z"},
      {1704067200, UtcForm::Day, "2024-01-01"},
      {1709164800, UtcForm::Day, "2024-02-29"},
  };
  // 1704067199 and 1704067200 are one second apart, on either side of the year's end; 1709164800
  // is a leap day.
  for (const auto& c : cases) EXPECT_EQ(utc_text(c.t, c.form), c.want) << c.t;
}

TEST(Quote, KeepsValidUtf8AndEscapesBrokenBytes) {
  EXPECT_EQ(quote("café"), "\"café\"");
  EXPECT_EQ(quote(std::string("a\xff", 2)), "\"a\\xff\"");
  EXPECT_EQ(quote("tab\there\\"), "\"tab\\there\\\\\"");
}

}  // namespace
}  // namespace tessaro
