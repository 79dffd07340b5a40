#pragma once
// One review by a chat-completions endpoint: the transcript and the word database's matches
// go out with the policy, the model's ranges come back validated, sorted and merged. No state
// is kept, so any number of reviews may run at once.
#include <optional>
#include <string_view>
#include <vector>

#include "ai/review_records.h"
#include "base/context.h"
#include "cloud/httpretry.h"

namespace tessaro::ai {

struct ReviewRequest {
  std::vector<TranscriptWord> words;
  std::vector<long long> candidates;  // indexes the word database matched; others are dropped
  std::string server_url;
  std::string model;
  std::string policy;
  std::string api_key;  // sent only as the bearer token
};

// The client every review uses unless told otherwise: no time limit of its own (the context
// bounds the call) and redirects followed.
cloud::httpretry::Client default_review_client();

// The context bounds the whole call, the one retry of a throttled answer included.
Result<AnalysisResult> analyze(const Ctx& ctx, const std::optional<cloud::httpretry::Client>& client,
                               const ReviewRequest& request);

}  // namespace tessaro::ai
