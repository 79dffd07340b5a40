// The transcription answers' limits: what the readers refuse before building anything from
// the body, and that an answer inside them is read whole.
#include <gtest/gtest.h>

#include "cloud/transcription.h"

namespace tessaro::cloud {
namespace {

std::string words_answer(size_t n) {
  std::string words = "[";
  for (size_t i = 0; i < n; ++i) words += i ? ",{}" : "{}";
  return R"({"status":"completed","resultText":"","words":)" + words + "]}";
}

TEST(TranscriptionAnswers, WordCountAndNestingAreBoundedBeforeAnythingIsRead) {
  auto most = decode_status_answer(words_answer(kMaxAnswerWords));
  ASSERT_TRUE(most) << most.error().text();
  EXPECT_EQ(most->words.size(), kMaxAnswerWords);
  auto over = decode_status_answer(words_answer(kMaxAnswerWords + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "error parsing status response: words: more than 500000 words");

  const std::string deep = R"({"status":"completed","extra":)" + std::string(100, '[') + std::string(100, ']') + "}";
  for (auto text : {decode_status_answer(deep).error().text(), decode_prepare_answer(deep).error().text(),
                    decode_start_answer(deep).error().text()})
    EXPECT_NE(text.find("JSON nests deeper than 64 levels"), std::string::npos) << text;
}

}  // namespace
}  // namespace tessaro::cloud
