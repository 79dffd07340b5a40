// The `--report` records: a file name that is not UTF-8 is written in the event lines' text form
// so a reader gets the exact bytes back, and CSV fields that hold a comma or a quote stay one
// field.
#include "cli/report.h"

#include <gtest/gtest.h>

namespace tessaro::cli {
namespace {

ReportRecord record(const std::string& file, const std::string& output) {
  ReportRecord r;
  r.index = 7;
  r.file = file;
  r.status = "done";
  r.output = output;
  r.sha256 = std::string(64, 'a');
  r.words = {{"damn", 0.8, 1.2, "mute", "list", 0.9}};
  return r;
}

TEST(Report, NamesOutsideUtf8ComeBackExactAndCsvFieldsStayWhole) {
  const auto r = record("in/caf\xE9, \"live\".mp3", "out/caf\xE9_clean.mp3");
  const std::string line = report_line(r);
  const json parsed = json::parse(line);  // valid UTF-8, or this throws
  EXPECT_EQ(parsed.at("file"), "in/caf\xEF\xBF\xBD" "E9, \"live\".mp3");
  auto back = report_from_json(parsed);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->file, r.file);
  EXPECT_EQ(back->output, r.output);
  ASSERT_EQ(back->words.size(), 1u);
  EXPECT_EQ(back->words[0].effect, "mute");

  EXPECT_EQ(report_csv_rows(r),
            "7,\"in/caf\xEF\xBF\xBD" "E9, \"\"live\"\".mp3\",done,out/caf\xEF\xBF\xBD" "E9_clean.mp3," +
                std::string(64, 'a') + ",damn,0.800,1.200,mute,list,0.900,\n");
}

}  // namespace
}  // namespace tessaro::cli
