// A model's reply is outside text. Any bytes with any word count must either fail with one of
// the reply errors or give sorted, disjoint ranges inside the transcript, each with a reason.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ai/reply.h"
#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes are the word count, so counts near the indexes in the text get tried.
  const size_t words = static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8;
  std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  auto r = tessaro::ai::parse_response(text, words);
  if (!r) {
    const std::string& e = r.error().text();
    if (!e.starts_with("AI response was not valid JSON: ") && e != "AI response did not contain ranges" &&
        e != "AI response contained an invalid word range" && e != "AI response contained a range without a reason")
      std::abort();
    return 0;
  }
  if (!r->reviewed) std::abort();
  long long last_end = -1;
  for (const auto& range : r->ranges) {
    if (range.start_index <= last_end || range.end_index < range.start_index ||
        range.end_index >= static_cast<long long>(words))
      std::abort();
    if (range.reason.empty() || tessaro::trim(range.reason) != range.reason) std::abort();
    last_end = range.end_index;
  }
  return 0;
}
