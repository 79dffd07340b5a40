#pragma once
// The editor's AI review: the records the interface sends and receives, and the mapping of
// every failure to one of three texts a user can act on (the details go to the editor log).
#include <optional>
#include <string>
#include <vector>

#include "ai/review_records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cloud/httpretry.h"

namespace tessaro::app {

struct AITranscriptWord {
  long long index = 0;
  std::string text;
  double start = 0;
  double end = 0;
};
Result<> decode(const json& j, AITranscriptWord& w);

struct AIFlaggedRange {
  long long start_index = 0;
  long long end_index = 0;
  std::string reason;
};
void to_json(json& j, const AIFlaggedRange& r);

struct AIAnalysisResult {
  bool reviewed = false;
  std::vector<AIFlaggedRange> ranges;
};
void to_json(json& j, const AIAnalysisResult& r);

inline constexpr const char* kAIReviewOff = "AI review is turned off";
inline constexpr const char* kAISignIn = "Sign in to your Tessaro account to use AI review";
inline constexpr const char* kAITooLong = "AI review took too long. Try again";
inline constexpr const char* kAIUnavailable = "AI review is unavailable right now. Try again later";

// `review_ctx` is the review's own bounded context: once it has ended, the failure was the
// time limit or the caller's cancellation, whatever the error says.
std::string friendly_ai_error(const Ctx& review_ctx, const Error& e);

// The review against Tessaro's AI endpoint with the fixed model and policy; errors are the
// review client's detailed texts.
Result<AIAnalysisResult> analyze_transcript_with_client(const Ctx& ctx,
                                                        const std::optional<cloud::httpretry::Client>& client,
                                                        const std::string& api_key, const std::string& base_url,
                                                        const std::vector<AITranscriptWord>& words,
                                                        const std::vector<long long>& candidates,
                                                        bool exclude_alcohol);

}  // namespace tessaro::app
