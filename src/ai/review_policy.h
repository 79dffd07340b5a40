#pragma once
// Tessaro's own review: the detection policy sent to the model (with a variant that leaves
// alcohol alone), the cloud service's AI endpoint and its one model. The editor and the batch
// tool both review with exactly these.
#include <string>
#include <string_view>

namespace tessaro::ai {

inline constexpr std::string_view kTessaroAIModel = "tessaro";

std::string lyric_review_instructions(bool exclude_alcohol);

// The cloud base URL (trimmed, trailing slashes removed, the default when empty) followed by
// "/api/ai/v1"; the client appends "/chat/completions".
std::string tessaro_ai_base_url(std::string_view base_url);

}  // namespace tessaro::ai
