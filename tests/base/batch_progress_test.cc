/*
 * Pins down the one-line JSON form of a batch progress record in both directions:
 * batch_progress_line writes a record and decode_batch_progress reads one back. Hand-filled
 * records are compared with exact text, a long line must come out of decode and encode unchanged,
 * and malformed input must be refused. Whole strings are compared rather than parsed values, so
 * the order of members is part of what is checked.
 */
#include "base/batch_progress.h"

#include <gtest/gtest.h>

namespace tessaro {
namespace {

TEST(BatchProgressLine, MembersInOrderEmptyOnesLeftOut) {
  BatchProgress p;
  p.event = "progress";
  p.index = 2;
  p.total = 100;
  p.stage = "rendering";
  // Set explicitly to 0, so it is written; in the next record it is never set and stays out.
  p.current = 0;
  EXPECT_EQ(batch_progress_line(p),
            R"({"event":"progress","index":2,"total":100,"stage":"rendering","current":0})");
  BatchProgress c;
  c.event = "batch_complete";
  c.failed = 2;
  EXPECT_EQ(batch_progress_line(c), R"({"event":"batch_complete","index":0,"total":0,"failed":2})");
  BatchProgress d;
  d.event = "done";
  d.index = 1;
  d.total = 1;
  // The byte 0xFF is not UTF-8, so the line carries U+FFFD and then its two hex digits, FF.
  d.file = "a\xff.mp3";
  // The empty last field is left out of the word's object.
  d.flagged_words = {{"damn", 1.5, 1.75, 0.9, "mute", ""}};
  d.ai_status = "disabled";
  EXPECT_EQ(batch_progress_line(d),
            "{\"event\":\"done\",\"index\":1,\"total\":1,\"file\":\"a\xEF\xBF\xBD" "FF.mp3\","
            "\"flagged_words\":[{\"word\":\"damn\",\"start\":1.5,\"end\":1.75,\"confidence\":0.9,"
            "\"action\":\"mute\"}],\"ai_status\":\"disabled\"}");
}

TEST(BatchProgressLine, EveryMemberSurvivesDecodeAndEncodeInItsOrder) {
  const std::string line =
      R"({"event":"done","index":2,"total":3,"file":"/m/ä.mp3","stage":"rendering","current":0,)"
      R"("count":4,"reason":"timeout","output":"/o/a.mp3","words_muted":5,"flagged_words":[)"
      R"({"word":"damn","start":1.5,"end":1.75,"confidence":0.9,"action":"mute","aiReason":"slur"},)"
      R"({"word":"heck","start":2.0,"end":2.25,"confidence":0.5}],"duration_sec":12.5,)"
      R"("ai_status":"fallback","ai_error":"model exploded","error":"Too long","code":-2,)"
      R"("backend_error":"too long","backend_code":"SONG_TOO_LONG","succeeded":6,"failed":7,)"
      R"("total_words_muted":8,"version":"v1.2.3","commit":"abc123"})";
  auto p = decode_batch_progress(line);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(batch_progress_line(*p), line);
  // Integers beyond 32 bits come through whole.
  const std::string wide = R"({"event":"progress","index":1,"total":5000000000,"current":4000000000})";
  // 5000000000 is past the unsigned 32-bit maximum 4294967295, and 4000000000 past the signed one,
  // 2147483647.
  auto q = decode_batch_progress(wide);
  ASSERT_TRUE(q);
  EXPECT_EQ(batch_progress_line(*q), wide);
}

TEST(BatchProgressLine, RefusesWhatIsNotOneObjectOfItsShape) {
  for (const char* bad :
       {"", "plain text", "[1]", R"("done")", R"({"event":1})", R"({"index":"one"})", R"({"total":1.5})",
        R"({"count":9223372036854775808})", R"({"total":1e30})", R"({"current":"0"})",
        R"({"duration_sec":"1"})", R"({"flagged_words":{}})", R"({"flagged_words":[1]})",
        R"({"flagged_words":[{"start":"1"}]})", R"({"event":"start"} {"event":"done"})"})
    EXPECT_FALSE(decode_batch_progress(bad)) << bad;
  // Null leaves a member as if absent.
  auto p = decode_batch_progress(R"({"event":"progress","current":null,"flagged_words":null,"file":null})");
  ASSERT_TRUE(p);
  EXPECT_EQ(batch_progress_line(*p), R"({"event":"progress","index":0,"total":0})");
}

}  // namespace
}  // namespace tessaro
