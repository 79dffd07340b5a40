/*
 * Carries a transcript from the interface to the review client and brings the flagged ranges back
 * as the interface's own records. App::AnalyzeTranscript checks the switch and the key, bounds the
 * call in time and hands over to analyze_transcript_with_client, which fills in the endpoint,
 * model and policy. A failure comes back in detail, is logged, and leaves through
 * friendly_ai_error as a short text.
 */
#include "app/ai_review.h"

#include "ai/analyze.h"
#include "ai/review_policy.h"
#include "app/app.h"
#include "app/editor_log.h"
#include "base/json_decode.h"
#include "base/text.h"

namespace tessaro::app {

// Fills a local copy first, so a bad member leaves w untouched. All four members are decoded
// before the loop looks at a result, and the first failure in list order is the one returned. A
// JSON null succeeds and keeps w as it was.
Result<> decode(const json& j, AITranscriptWord& w) {
  if (j.is_null()) return {};
  if (auto r = expect_object(j, "AITranscriptWord"); !r) return r;
  AITranscriptWord out;
  for (auto r : {decode_member(j, "index", out.index), decode_member(j, "text", out.text),
                 decode_member(j, "start", out.start), decode_member(j, "end", out.end)})
    if (!r) return r;
  w = std::move(out);
  return {};
}

void to_json(json& j, const AIFlaggedRange& r) {
  j = json{{"startIndex", r.start_index}, {"endIndex", r.end_index}, {"reason", r.reason}};
}

void to_json(json& j, const AIAnalysisResult& r) {
  json ranges = json::array();
  for (const auto& x : r.ranges) ranges.push_back(x);
  j = json{{"reviewed", r.reviewed}, {"ranges", std::move(ranges)}};
}

std::string friendly_ai_error(const Ctx& review_ctx, const Error& e) {
  if (review_ctx && review_ctx->done()) return kAITooLong;
  // The status is recognised by its text alone, so this depends on the client's errors keeping the
  // words "HTTP 401". A text with "HTTP 500" instead falls through to the unavailable message.
  if (e.text().find("HTTP 401") != std::string::npos) return kAISignIn;
  return kAIUnavailable;
}

Result<AIAnalysisResult> analyze_transcript_with_client(const Ctx& ctx,
                                                        const std::optional<cloud::httpretry::Client>& client,
                                                        const std::string& api_key, const std::string& base_url,
                                                        const std::vector<AITranscriptWord>& words,
                                                        const std::vector<long long>& candidates,
                                                        bool exclude_alcohol) {
  ai::ReviewRequest req;
  req.words.reserve(words.size());
  for (const auto& w : words) req.words.push_back(ai::TranscriptWord{w.index, w.text, w.start, w.end});
  req.candidates = candidates;
  req.server_url = ai::tessaro_ai_base_url(base_url);
  req.model = std::string(ai::kTessaroAIModel);
  req.policy = ai::lyric_review_instructions(exclude_alcohol);
  req.api_key = std::string(trim(api_key));
  auto result = ai::analyze(ctx, client, req);
  if (!result) return fail(result.error());
  AIAnalysisResult out{result->reviewed, {}};
  for (auto& r : result->ranges) out.ranges.push_back(AIFlaggedRange{r.start_index, r.end_index, std::move(r.reason)});
  return out;
}

// Waits while SaveAISettings holds the lock exclusively, file write included, so a caller sees the
// value from before or after a save.
bool App::current_ai_enabled() {
  std::shared_lock lock(ai_settings_mu_);
  return ai_enabled_;
}

Result<AIAnalysisResult> App::AnalyzeTranscript(const Ctx& ctx, std::string api_key, std::string base_url,
                                                std::vector<AITranscriptWord> words,
                                                std::vector<long long> candidate_indexes, bool exclude_alcohol) {
  // Read once: turning the switch off does not stop a review already under way.
  if (!current_ai_enabled()) return fail(kAIReviewOff);
  if (trim(api_key).empty()) return fail(kAISignIn);
  // A null ctx becomes the background context, so the time limit applies either way.
  // friendly_ai_error must be given this derived context: ctx itself does not end when the limit
  // passes.
  Ctx review_ctx = Context::with_timeout(ctx ? ctx : Context::background(), ai_review_timeout);
  auto result = analyze_transcript_with_client(review_ctx, std::nullopt, api_key, base_url, words, candidate_indexes,
                                               exclude_alcohol);
  if (!result) {
    write_log(format("[ai] review failed: %v", {result.error()}));
    return fail(friendly_ai_error(review_ctx, result.error()));
  }
  write_log(format("[ai] review complete flagged_ranges=%d", {result->ranges.size()}));
  return result;
}

}  // namespace tessaro::app
