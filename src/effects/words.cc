/*
 * Converts word records to and from JSON and between their two forms, and turns words into
 * protected windows. Each decoder fills a fresh record and assigns it only once every member has
 * succeeded, so an error leaves the caller's record as it was. For windows, protected_windows()
 * widens each word through window_for_word() and passes the results to merge_windows(), which
 * returns them sorted and more than 0.01 s apart.
 */
#include "effects/words.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "base/json_decode.h"

namespace tessaro::effects {

void to_json(json& j, const Word& w) {
  j = json{{"word", w.word}, {"start", w.start}, {"end", w.end}, {"confidence", w.confidence}};
  if (!w.action.empty()) j["action"] = w.action;
  if (w.needs_review) j["needsReview"] = true;
  if (!w.review_reason.empty()) j["reviewReason"] = w.review_reason;
}

Result<> decode(const json& j, Word& w) {
  // A JSON null counts as success and leaves w untouched.
  if (j.is_null()) return {};
  if (auto r = tessaro::expect_object(j, "Word"); !r) return r;
  Word out;
  // The braced list runs all the decodes, in this order, before the loop looks at the first
  // result; the earliest error in the list is the one returned.
  for (auto r : {decode_member(j, "word", out.word), decode_member(j, "start", out.start),
                 decode_member(j, "end", out.end), decode_member(j, "confidence", out.confidence),
                 decode_member(j, "action", out.action), decode_member(j, "needsReview", out.needs_review),
                 decode_member(j, "reviewReason", out.review_reason)})
    if (!r) return r;
  w = std::move(out);
  return {};
}

void to_json(ordered_json& j, const CoreWord& w) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // output.
  j = ordered_json::object();
  j["word"] = w.word;
  j["start"] = w.start;
  if (w.end != 0) j["end"] = w.end;
  j["confidence"] = w.confidence;
  if (!w.action.empty()) j["action"] = w.action;
  if (!w.ai_reason.empty()) j["aiReason"] = w.ai_reason;
  if (w.needs_review) j["needsReview"] = true;
  if (!w.review_reason.empty()) j["reviewReason"] = w.review_reason;
}

Result<> decode(const json& j, CoreWord& w) {
  if (j.is_null()) return {};
  if (auto r = tessaro::expect_object(j, "Word"); !r) return r;
  CoreWord out;
  for (auto r : {decode_member(j, "word", out.word), decode_member(j, "start", out.start),
                 decode_member(j, "end", out.end), decode_member(j, "confidence", out.confidence),
                 decode_member(j, "action", out.action), decode_member(j, "aiReason", out.ai_reason),
                 decode_member(j, "needsReview", out.needs_review),
                 decode_member(j, "reviewReason", out.review_reason)})
    if (!r) return r;
  w = std::move(out);
  return {};
}

CoreWord to_core(const Word& w) {
  // Initialised by position, so this must follow the field order of CoreWord. The empty string is
  // ai_reason, which Word lacks: a record that goes through from_core() and back loses it.
  return CoreWord{w.word, w.start, w.end, w.confidence, w.action, "", w.needs_review, w.review_reason};
}

Word from_core(const CoreWord& w) {
  return Word{w.word, w.start, w.end, w.confidence, w.action, w.needs_review, w.review_reason};
}

std::vector<ReducedWord> reduce(const std::vector<Word>& words) {
  std::vector<ReducedWord> out;
  out.reserve(words.size());
  for (const auto& w : words) out.push_back({w.start, w.end, w.action});
  return out;
}

std::vector<ReducedWord> reduce(const std::vector<CoreWord>& words) {
  std::vector<ReducedWord> out;
  out.reserve(words.size());
  for (const auto& w : words) out.push_back({w.start, w.end, w.action});
  return out;
}

bool window_for_word(const std::string& action, double start, double end, Window& out) {
  // NaN needs the explicit test, because start >= end is false for it.
  if (!std::isfinite(start) || !std::isfinite(end) || start >= end) return false;
  double margin = action == action::kReverse ? 0.25 : 0.1;
  // A mute from 0.05 to 0.4 becomes 0 to 0.5; a reverse from 2 to 2.5 becomes 1.75 to 2.75.
  Window w{std::max(0.0, start - margin), end + margin};
  // Clamping only the start can turn the window inside out: a word from -0.5 to -0.3 gives 0 to
  // about -0.2 and is dropped here.
  if (w.end - w.start < 0.01) return false;
  out = w;
  return true;
}

std::vector<Window> merge_windows(std::vector<Window>& windows) {
  std::vector<Window> out;
  if (windows.empty()) return out;
  // With the starts in order, only the last merged window can touch the next one.
  std::stable_sort(windows.begin(), windows.end(), [](const Window& a, const Window& b) { return a.start < b.start; });
  out.push_back(windows.front());
  for (size_t i = 1; i < windows.size(); ++i) {
    // Fetched anew in each round, since push_back may move the elements.
    Window& last = out.back();
    // The maximum keeps a window that encloses the next: 1 to 5 followed by 2 to 3 stays 1 to 5.
    if (windows[i].start <= last.end + 0.01) last.end = std::max(last.end, windows[i].end);
    else out.push_back(windows[i]);
  }
  return out;
}

std::vector<Window> protected_windows(const std::vector<ReducedWord>& words) {
  std::vector<Window> windows;
  windows.reserve(words.size());
  for (const auto& w : words) {
    Window win;
    // Words without a usable window are skipped, so the result does not line up with the word
    // indexes. The action is not filtered: an empty one gets the 0.1 s margin as well.
    if (window_for_word(w.action, w.start, w.end, win)) windows.push_back(win);
  }
  return merge_windows(windows);
}

}  // namespace tessaro::effects
