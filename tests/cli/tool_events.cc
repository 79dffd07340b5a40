/*
 * Turns the batch tool's output, one JSON object per line, into ToolEvent values and reports every
 * departure from the schema as a test failure. Each member is looked up by name in a set of text
 * or integer members, or handled on its own, then copied to its field; flagged words go through a
 * helper of their own. Failures don't stop the decoding, so one run can report several bad lines.
 * A line that is not a JSON object adds no event, so the result can be shorter than the output.
 */
#include "tool_events.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

namespace tessaro::testing {

namespace {

// The word is filled through a reference because gtest's ASSERT_ and FAIL macros need a function
// returning void. They leave only this function: the caller carries on and still appends the word,
// with whatever was filled before the failure.
void word_of(const json& j, ToolWord& w, const std::string& line) {
  ASSERT_TRUE(j.is_object()) << line;
  for (const auto& [key, v] : j.items()) {
    if (key == "word" || key == "action" || key == "aiReason") {
      ASSERT_TRUE(v.is_string()) << key << " in " << line;
      (key == "word" ? w.word : key == "action" ? w.action : w.ai_reason) = v.get<std::string>();
    } else if (key == "start" || key == "end" || key == "confidence") {
      ASSERT_TRUE(v.is_number()) << key << " in " << line;
      (key == "start" ? w.start : key == "end" ? w.end : w.confidence) = v.get<double>();
    } else {
      FAIL() << "unknown flagged-word member " << key << " in " << line;
    }
  }
  // "action" and "aiReason" are optional, so their absence is no failure.
  for (const char* key : {"word", "start", "end", "confidence"}) EXPECT_TRUE(j.contains(key)) << key << " in " << line;
}

}  // namespace

std::vector<ToolEvent> decode_tool_events(const std::string& out) {
  // A name in these sets also needs its own branch in the chains below. The last else takes
  // whatever is left, so a text added only here would end up in commit, and an integer in current.
  static const std::set<std::string> texts = {"event", "file", "stage", "reason", "output", "ai_status", "ai_error",
                                              "error", "backend_error", "backend_code", "version", "commit"};
  static const std::set<std::string> ints = {"index", "total", "count", "words_muted", "code",
                                             "succeeded", "failed", "total_words_muted", "current"};
  std::vector<ToolEvent> events;
  std::istringstream in(out);
  std::string line;
  // An empty line is not skipped: it fails to parse and is reported.
  while (std::getline(in, line)) {
    json j;
    try {
      j = json::parse(line);
    } catch (const json::exception& e) {
      // ADD_FAILURE rather than FAIL, since this function returns a value and a fatal macro would
      // not compile in it.
      ADD_FAILURE() << "not JSON: " << line;
      continue;
    }
    if (!j.is_object()) {
      ADD_FAILURE() << "not an object: " << line;
      continue;
    }
    ToolEvent e;
    e.line = line;
    for (const auto& [key, v] : j.items()) {
      if (texts.count(key)) {
        EXPECT_TRUE(v.is_string() && !v.get<std::string>().empty()) << key << " in " << line;
        // get would throw on another type. An empty string, in contrast, is reported above but
        // still stored.
        if (!v.is_string()) continue;
        std::string s = v.get<std::string>();
        if (key == "event") e.event = s;
        else if (key == "file") e.file = s;
        else if (key == "stage") e.stage = s;
        else if (key == "reason") e.reason = s;
        else if (key == "output") e.output = s;
        else if (key == "ai_status") e.ai_status = s;
        else if (key == "ai_error") e.ai_error = s;
        else if (key == "error") e.error = s;
        else if (key == "backend_error") e.backend_error = s;
        else if (key == "backend_code") e.backend_code = s;
        else if (key == "version") e.version = s;
        else e.commit = s;
      } else if (ints.count(key)) {
        EXPECT_TRUE(v.is_number_integer()) << key << " in " << line;
        if (!v.is_number_integer()) continue;
        long n = v.get<long>();
        // Only "index", "total" and "current" are written when zero.
        if (key != "index" && key != "total" && key != "current") {
          // A zero count is expected to be left out of the line, which reads back as the field's
          // default of 0.
          EXPECT_NE(n, 0) << key << " in " << line;
        }
        if (key == "index") e.index = n;
        else if (key == "total") e.total = n;
        else if (key == "count") e.count = n;
        else if (key == "words_muted") e.words_muted = n;
        else if (key == "code") e.code = n;
        else if (key == "succeeded") e.succeeded = n;
        else if (key == "failed") e.failed = n;
        else if (key == "total_words_muted") e.total_words_muted = n;
        else e.current = n;
      } else if (key == "duration_sec") {
        EXPECT_TRUE(v.is_number() && v.get<double>() != 0) << line;
        if (v.is_number()) e.duration_sec = v.get<double>();
      } else if (key == "flagged_words") {
        // With nothing flagged the member must be absent, not an empty array.
        EXPECT_TRUE(v.is_array() && !v.empty()) << line;
        if (!v.is_array()) continue;
        for (const auto& w : v) {
          ToolWord tw;
          word_of(w, tw, line);
          e.flagged_words.push_back(tw);
        }
      } else {
        ADD_FAILURE() << "unknown member " << key << " in " << line;
      }
    }
    EXPECT_FALSE(e.event.empty()) << line;
    // index and total start at -1, so this also catches a line that lacks them, while a written 0
    // passes.
    EXPECT_GE(e.index, 0) << line;
    EXPECT_GE(e.total, 0) << line;
    events.push_back(std::move(e));
  }
  return events;
}

}  // namespace tessaro::testing
