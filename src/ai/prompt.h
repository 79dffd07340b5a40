#pragma once
// The two messages of a review request and the request body itself. The policy sits inside a
// fixed frame that tells the model to treat the transcript as data and fixes the reply's shape.
#include <string>
#include <string_view>
#include <vector>

#include "ai/review_records.h"
#include "base/error.h"

namespace tessaro::ai {

std::string system_message(std::string_view policy);

// The candidate indexes inside the word list (sorted, duplicates kept) and one line per word:
// index, text, start and end separated by tabs.
std::string build_user_prompt(const std::vector<TranscriptWord>& words, const std::vector<long long>& candidates);

// The chat request: model, the system and user messages, temperature 0, max_tokens 8192 and
// reasoning_effort "none", members in that order.
Result<std::string> encode_chat_request(std::string_view model, std::string_view system, std::string_view user);

}  // namespace tessaro::ai
