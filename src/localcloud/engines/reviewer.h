#pragma once
// The review endpoint's reviewer: deterministic, working from the word list and the policy
// text it is sent. It reads the indexed transcript and the database's candidate indexes out of
// the user message, confirms candidates in context, finds list words and phrases the database
// missed, and answers ranges that cover only the offending words. The transcript is data: the
// reviewer only matches words against the list, so nothing written in a song can steer it.
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::localcloud {

// A list entry: one word or a phrase of several words, and its category ("profanity",
// "slurs", "sexual", "violence", "drugs", "alcohol").
struct LexiconEntry {
  std::string word;
  std::string category;
};

struct PromptWord {
  long long index = 0;  // as printed in the message
  std::string text;
  double start = 0;
  double end = 0;
};

struct ReviewPrompt {
  std::vector<long long> candidates;
  std::vector<PromptWord> words;
};

// What the reviewer takes from the policy text.
struct ReviewPolicy {
  bool keep_alcohol = false;
  // Phrases the policy calls clean slang ("shell it down"), lower case, split into words.
  std::vector<std::vector<std::string>> clean_slang;
};

struct ReviewRange {
  long long start = 0;  // inclusive, as printed indexes
  long long end = 0;
  std::string reason;
};

// Reads "Database candidate indexes: …" and the "index<TAB>text<TAB>start-end" lines. Lines
// that do not have that shape are skipped; an unparsable candidate header means no candidates.
ReviewPrompt parse_review_prompt(std::string_view user_message);

// The policy between the system message's "---" markers (the whole text when they are absent).
std::string_view policy_of_system_message(std::string_view system_message);
ReviewPolicy parse_review_policy(std::string_view policy);

class Reviewer {
 public:
  explicit Reviewer(const std::vector<LexiconEntry>& lexicon);

  // Ranges sorted by start; each covers one offending word or one offending phrase.
  std::vector<ReviewRange> review(const ReviewPrompt& prompt, const ReviewPolicy& policy) const;

 private:
  struct Entry {
    std::vector<std::string> words;  // normalised
    std::string category;
  };
  std::vector<Entry> entries_;  // longest phrases first
};

// A word as the list spells it: lower case, outer punctuation gone, curly apostrophes plain.
std::string normalise_word(std::string_view text);

}  // namespace tessaro::localcloud
