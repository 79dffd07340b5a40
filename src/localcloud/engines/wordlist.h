#pragma once
// The service's own categorised list of words and phrases to flag in lyrics, built into the
// program from src/localcloud/engines/wordlist/<category>.txt. The "words" collection is seeded from
// it, and the reviewer reads it directly.
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::localcloud {

struct ListedWord {
  std::string word;      // lower case; a phrase has single spaces between its words
  std::string category;  // "profanity", "slurs", "sexual", "violence", "drugs", "alcohol"
};

// Every entry once, grouped by category in the order above, each category in file order.
const std::vector<ListedWord>& word_list();

// Parses one category file: one entry a line, '#' starts a comment line, blank lines skipped,
// inner runs of white space folded to one space, letters lowered.
std::vector<ListedWord> parse_word_file(std::string_view text, const std::string& category);

}  // namespace tessaro::localcloud
