#include "effects/word_match.h"

#include <gtest/gtest.h>

namespace tessaro::effects {
namespace {

TEST(NormalizeWord, DropsListedPunctuationAndCase) {
  EXPECT_EQ(normalize_word("  Damn!\" "), "damn");
  EXPECT_EQ(normalize_word("Don't"), "dont");
  EXPECT_EQ(normalize_word("...?"), "");
  // Only the listed marks go; a hyphen is part of the word.
  EXPECT_EQ(normalize_word("Half-Wit,"), "half-wit");
}

TEST(WordList, WordsAndPhrasesOverAdjacentWords) {
  WordList list({"Damn", "nose candy", "  shell  it down ", "x"});
  struct Case {
    std::vector<std::string> words;
    std::vector<size_t> want;
  } cases[] = {
      {{"Well", "DAMN,", "it"}, {1}},
      {{"some", "Nose", "candy!", "here"}, {1, 2}},
      {{"nose", "and", "candy"}, {}},
      // Each occurrence of a phrase is matched; a phrase claims its words once.
      {{"nose", "candy", "nose", "candy"}, {0, 1, 2, 3}},
      {{"shell", "it", "down", "damn"}, {0, 1, 2, 3}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(list.match(c.words), c.want) << ::testing::PrintToString(c.words);
  EXPECT_TRUE(WordList(std::vector<std::string>{}).match({"damn"}).empty());
  EXPECT_TRUE(WordList(std::vector<std::string>{" ", "!"}).empty());
}

}  // namespace
}  // namespace tessaro::effects
