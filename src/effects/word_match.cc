/*
 * Decides which transcript words a list flags. The constructor normalises the entries once into
 * two sets, whole entries and phrases joined by single spaces. match() puts the transcript through
 * the same normalize_word() and looks up single words first, then runs of 2 up to longest_ words;
 * if the two sides were normalised differently, equal words would no longer meet.
 */
#include "effects/word_match.h"

#include <algorithm>
#include <cctype>

namespace tessaro::effects {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<std::string> tokens_of(std::string_view entry) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < entry.size()) {
    while (i < entry.size() && is_space(entry[i])) ++i;
    size_t b = i;
    while (i < entry.size() && !is_space(entry[i])) ++i;
    if (i > b) {
      std::string t = normalize_word(entry.substr(b, i - b));
      // A token of nothing but removed punctuation vanishes, so "rock , roll" counts as two
      // tokens.
      if (!t.empty()) out.push_back(std::move(t));
    }
  }
  return out;
}

}  // namespace

std::string normalize_word(std::string_view word) {
  std::string s;
  s.reserve(word.size());
  for (char c : word) {
    switch (c) {
      case '.': case ',': case '!': case '?': case ';': case ':': case '"': case '\'':
        continue;
      default:
        // The cast matters: tolower is undefined for negative values, which a plain char may hold
        // for non-ASCII bytes.
        s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

WordList::WordList(const std::vector<std::string>& entries) {
  for (const auto& entry : entries) {
    std::string n = normalize_word(entry);
    // Phrases go in here too, so a single transcript item that already holds the whole phrase also
    // matches.
    if (!n.empty()) words_.insert(n);
    auto tokens = tokens_of(entry);
    if (tokens.size() < 2) continue;
    std::string joined = tokens[0];
    for (size_t i = 1; i < tokens.size(); ++i) joined += " " + tokens[i];
    phrases_.insert(std::move(joined));
    longest_ = std::max(longest_, tokens.size());
  }
}

std::vector<size_t> WordList::match(const std::vector<std::string>& transcript) const {
  std::vector<std::string> norm;
  norm.reserve(transcript.size());
  for (const auto& w : transcript) norm.push_back(normalize_word(w));
  std::set<size_t> matched;
  for (size_t i = 0; i < norm.size(); ++i)
    if (!norm[i].empty() && words_.count(norm[i])) matched.insert(i);
  // A phrase claims its words, and the scan goes on after it: overlapping occurrences of one
  // phrase are counted once, as the interface does.
  for (size_t n = 2; n <= longest_; ++n) {
    // Each length scans from the start again, so a longer phrase can still match over words that a
    // shorter one claimed.
    size_t p = 0;
    while (p + n <= norm.size()) {
      // A word that normalised to nothing leaves a stray space in the joined text, so no phrase
      // matches across it.
      std::string joined = norm[p];
      for (size_t i = p + 1; i < p + n; ++i) joined += " " + norm[i];
      if (phrases_.count(joined)) {
        for (size_t i = p; i < p + n; ++i) matched.insert(i);
        p += n;
      } else {
        ++p;
      }
    }
  }
  return {matched.begin(), matched.end()};
}

}  // namespace tessaro::effects
