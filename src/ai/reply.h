#pragma once
// Reading the model's reply: one JSON object {"ranges": [...]}, possibly inside a code fence,
// with snake-case or camel-case index keys. Every range must lie inside the transcript and
// carry a reason; one bad range rejects the whole reply, so findings are never partial.
#include <cstddef>
#include <string_view>

#include "ai/review_records.h"
#include "base/error.h"

namespace tessaro::ai {

Result<AnalysisResult> parse_response(std::string_view content, size_t word_count);

}  // namespace tessaro::ai
