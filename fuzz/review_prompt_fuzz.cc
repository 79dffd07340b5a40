// The review endpoint reads the messages of anyone holding an API key. Any bytes must parse
// without harm, and every range the reviewer answers must name words of the message, in order.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "localcloud/engines/reviewer.h"

using namespace tessaro::localcloud;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Reviewer reviewer({{"fuck", "profanity"},
                                  {"kill", "violence"},
                                  {"shell", "violence"},
                                  {"hennessy", "alcohol"},
                                  {"nose candy", "drugs"},
                                  {"roll a blunt", "drugs"},
                                  {"blunt", "drugs"}});
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first line stands in for the policy, the rest for the user message.
  size_t nl = text.find('\n');
  std::string_view policy = nl == std::string_view::npos ? std::string_view() : text.substr(0, nl);
  std::string_view user = nl == std::string_view::npos ? text : text.substr(nl + 1);

  ReviewPrompt prompt = parse_review_prompt(user);
  ReviewPolicy rules = parse_review_policy(policy_of_system_message(policy));
  std::set<long long> indexes;
  for (const auto& w : prompt.words) indexes.insert(w.index);
  long long last_start = 0;
  bool first = true;
  for (const auto& r : reviewer.review(prompt, rules)) {
    if (!indexes.count(r.start) || !indexes.count(r.end) || r.reason.empty()) std::abort();
    if (!first && r.start < last_start) std::abort();
    last_start = r.start;
    first = false;
  }
  return 0;
}
