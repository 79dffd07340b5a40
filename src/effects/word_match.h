#pragma once
// Which transcript words a word list flags: single words by their normalised text, and
// phrases (list entries of several words) over adjacent words. The interface's word matching
// follows the same rule, so the editor and the batch tool flag the same words.
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::effects {

// Lower case (ASCII), the characters . , ! ? ; : " ' removed, outer white space trimmed.
std::string normalize_word(std::string_view word);

class WordList {
 public:
  WordList() = default;
  // Entries as given (a list file's lines, the service's words); normalised here.
  explicit WordList(const std::vector<std::string>& entries);

  bool empty() const { return words_.empty() && phrases_.empty(); }
  size_t size() const { return words_.size(); }

  // Ascending indexes of the matched words.
  std::vector<size_t> match(const std::vector<std::string>& transcript) const;

 private:
  std::set<std::string> words_;    // every normalised entry, phrases included
  std::set<std::string> phrases_;  // entries of two or more tokens, joined by one space
  size_t longest_ = 0;             // most tokens in any phrase
};

}  // namespace tessaro::effects
