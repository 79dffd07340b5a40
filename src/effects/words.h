#pragma once
// Transcript words, the actions chosen for them, and edit windows: each edited word becomes
// its time range widened by a safety margin, and overlapping windows merge into the protected
// windows under which the source is silenced.
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tessaro::effects {

// The editor's word record, as exchanged with the interface.
struct Word {
  std::string word;
  double start = 0;
  double end = 0;
  double confidence = 0;
  std::string action;         // omitted from JSON when empty
  bool needs_review = false;  // omitted when false
  std::string review_reason;  // omitted when empty
};

// The core library's word record (shared with the batch tool): same meaning, its own JSON form.
struct CoreWord {
  std::string word;
  double start = 0;
  double end = 0;  // omitted when 0
  double confidence = 0;
  std::string action;
  std::string ai_reason;
  bool needs_review = false;
  std::string review_reason;
};

// What rendering needs of a word; indexes stay aligned with the caller's list.
struct ReducedWord {
  double start = 0;
  double end = 0;
  std::string action;
};

struct Window {
  double start = 0;
  double end = 0;
  bool operator==(const Window&) const = default;
};

namespace action {
inline constexpr const char* kMute = "mute";
inline constexpr const char* kBeep = "beep";
inline constexpr const char* kScratch = "scratch";
inline constexpr const char* kWhiteNoise = "white_noise";
inline constexpr const char* kRepeat = "repeat";
inline constexpr const char* kLowpass = "lowpass";
inline constexpr const char* kReverse = "reverse";
inline constexpr const char* kInstrumental = "instrumental";
}  // namespace action

void to_json(json& j, const Word& w);
Result<> decode(const json& j, Word& w);
// Members in the record's field order.
void to_json(ordered_json& j, const CoreWord& w);
Result<> decode(const json& j, CoreWord& w);
CoreWord to_core(const Word& w);
Word from_core(const CoreWord& w);

std::vector<ReducedWord> reduce(const std::vector<Word>& words);
std::vector<ReducedWord> reduce(const std::vector<CoreWord>& words);

// The word's window (0.25 s margins for "reverse", 0.1 s otherwise, start clamped at 0), or
// false when the bounds are not finite, start >= end, or the window is under 0.01 s.
bool window_for_word(const std::string& action, double start, double end, Window& out);
// Sorts in place and merges windows that touch within 0.01 s.
std::vector<Window> merge_windows(std::vector<Window>& windows);
std::vector<Window> protected_windows(const std::vector<ReducedWord>& words);

}  // namespace tessaro::effects
