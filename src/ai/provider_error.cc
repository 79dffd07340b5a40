/*
 * Turns an HTTP refusal into one sentence of advice. The start of the body is lowered and searched
 * for context-limit wording, and when none is found the status alone picks the hint.
 */
#include "ai/provider_error.h"

#include <algorithm>
#include <string_view>

#include "base/text.h"

namespace tessaro::ai {

namespace {

// Enough of a refusal to find the provider's wording; the rest of a large page adds nothing.
constexpr size_t kBodyPeek = 16384;

// Matched against a lowered body, so entries must be lower case; one with a capital would never
// match.
constexpr std::string_view kContextWords[] = {"context_length", "context length",  "context window",
                                              "maximum context", "too many tokens", "prompt is too long"};

const char* hint_for(int status, const std::string& body) {
  // Wording goes before status: a 400 that mentions "context length" gets the context hint, where
  // its status alone would blame the URL and model.
  for (auto w : kContextWords)
    if (body.find(w) != std::string::npos)
      return "The transcript and instructions exceed this model's context limit. Choose a model with a larger "
             "context window or shorten the detection instructions. The transcript was not truncated.";
  if (status == 401 || status == 403) return "Check the AI API key and its access to the configured model in Settings.";
  if (status == 402) return "The AI provider requires credits or billing setup. Check your provider account.";
  if (status == 429)
    return "The AI provider's rate or quota limit was reached. Check your provider account and retry later.";
  if (status < 500) return "Check the server URL and model, then try again.";
  return "The AI provider is unavailable. Try again later.";
}

}  // namespace

Error provider_error(const cloud::HttpResponse& response) {
  // Cut before lowering, so a huge page costs no more than the peek. Wording past byte 16384 goes
  // unseen.
  const std::string body = to_lower(std::string_view(response.body).substr(0, std::min(response.body.size(), kBodyPeek)));
  return errorf("AI server returned HTTP %d. %s", {response.status, hint_for(response.status, body)});
}

}  // namespace tessaro::ai
