/*
 * Covers parsing of .env text into ordered name and value pairs, then loading such a file into the
 * process environment, where a variable that is already set keeps its value.
 */
#include "base/dotenv.h"
#include "platform/dotenv_file.h"

#include <gtest/gtest.h>

#include "platform/env.h"
#include "support/test_support.h"

namespace tessaro {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(Dotenv, ParsesTrimmedAssignmentsAndSkipsTheRest) {
  std::string text =
      "NAME = two words \n"
      "=starts-with-equals\n"
      "no equals sign\n"
      "# A=comment\n"
      "   # B=indented comment\n"
      "\n"
      "QUOTED=\"kept as is\"\\n\r\n"
      "EMPTY=\n"
      "URL=https://x/?a=b=c\n";
  // Quotes and the backslash-n stay literal, the carriage return is trimmed, and the first equals
  // sign splits, so the URL keeps its later ones.
  EXPECT_EQ(parse_dotenv(text), (Pairs{{"NAME", "two words"},
                                       {"QUOTED", "\"kept as is\"\\n"},
                                       {"EMPTY", ""},
                                       {"URL", "https://x/?a=b=c"}}));
}

TEST(Dotenv, SkipsLinesOver64KiBAndGoesOn) {
  std::string text = "A=" + std::string(64 * 1024, 'x') + "\nB=after\n";
  EXPECT_EQ(parse_dotenv(text), (Pairs{{"B", "after"}}));
  // Two bytes of "C=" plus 65534 make exactly 65536, which is accepted; the line above has 65538.
  std::string exact = "C=" + std::string(64 * 1024 - 2, 'y');
  EXPECT_EQ(parse_dotenv(exact).size(), 1u);
}

TEST(Dotenv, RealEnvironmentWinsAndMissingFileIsHarmless) {
  testing::TempDir dir;
  testing::ScopedEnv keep("TESSARO_TEST_KEEP", "real");
  testing::ScopedEnv fresh("TESSARO_TEST_FRESH", std::nullopt);
  testing::write_text(dir / ".env", "TESSARO_TEST_KEEP=file\nTESSARO_TEST_FRESH = from file\n");
  platform::load_dotenv(dir / ".env");
  EXPECT_EQ(platform::getenv_opt("TESSARO_TEST_KEEP"), "real");
  EXPECT_EQ(platform::getenv_opt("TESSARO_TEST_FRESH"), "from file");
  platform::load_dotenv(dir / "missing.env");  // nothing happens
}

}  // namespace
}  // namespace tessaro
