/*
 * Builds the flagged-word list from text files embedded in the program. word_list takes the
 * categories in array order, has parse_word_file normalise each file's lines, and merges the
 * entries into one static vector that callers share by reference. Because normalising comes before
 * the duplicate check, spellings that differ only in ASCII case or spacing count as one entry.
 */
#include "localcloud/engines/wordlist.h"

#include <set>

#include "base/embedded.h"

namespace tessaro::embedded {
const std::vector<File>& wordlist_files();
}

namespace tessaro::localcloud {

namespace {
constexpr const char* kCategories[] = {"profanity", "slurs", "sexual", "violence", "drugs", "alcohol"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }
}  // namespace

std::vector<ListedWord> parse_word_file(std::string_view text, const std::string& category) {
  std::vector<ListedWord> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    std::string word;
    bool gap = false;
    for (char c : line) {
      if (is_space(c)) {
        // A space is owed only once a word has begun and is written just before the next
        // character, so outer blanks vanish: "  Foo \t Bar\r" becomes "foo bar".
        gap = !word.empty();
        continue;
      }
      if (gap) word += ' ';
      gap = false;
      word += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (word.empty() || word[0] == '#') continue;
    out.push_back({std::move(word), category});
  }
  return out;
}

const std::vector<ListedWord>& word_list() {
  static const std::vector<ListedWord> list = [] {
    std::vector<ListedWord> all;
    std::set<std::string> seen;
    for (const char* category : kCategories) {
      auto data = embedded::find(embedded::wordlist_files(), std::string(category) + ".txt");
      if (!data) continue;
      for (auto& w : parse_word_file(*data, category)) {
        // A word listed twice keeps its first category.
        if (seen.insert(w.word).second) all.push_back(std::move(w));
      }
    }
    return all;
  }();
  return list;
}

}  // namespace tessaro::localcloud
