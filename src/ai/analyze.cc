/*
 * Runs one lyric review as a straight line of steps: settings are checked, the prompt is encoded,
 * the request is posted with at most one retry, the chat envelope is decoded, and the model's text
 * goes to parse_response. Each step returns early with its own error, so ranges come back only
 * when every step before them held. Nothing is shared between calls; the settings are copied into
 * trimmed locals first.
 */
#include "ai/analyze.h"

#include "ai/chat_url.h"
#include "ai/prompt.h"
#include "ai/provider_error.h"
#include "ai/reply.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/text.h"

namespace tessaro::ai {

namespace {

using namespace std::chrono_literals;

// A throttled provider gets one more try, and only when it asks for a short wait: a review
// the user is waiting for must not sit out a long quota window. Gateway errors are not retried.
cloud::httpretry::Options retry_options() {
  cloud::httpretry::Options o;
  o.label = "ai-review";
  o.retry_gateway_errors = false;
  o.max_retries = 1;
  o.max_delay = 10s;
  o.max_wait = 10s;
  o.give_up_on_long_retry_after = true;
  return o;
}

// What analyze needs from the chat envelope. finish_reason stays empty when the member is absent
// or null, so the final error can say "missing".
struct Completion {
  bool any = false;
  std::string content;
  std::optional<std::string> finish_reason;
};

// Only the first choice's content and finish reason are read; everything else is ignored.
Result<Completion> decode_completion(std::string_view body) {
  auto doc = parse_json(body);
  if (!doc) return fail(doc.error());
  Completion out;
  // A null document, or choices that are absent or null, is no decoding error here: it returns
  // with any false, and analyze reports a missing completion instead.
  if (doc->is_null()) return out;
  if (!doc->is_object()) return fail(type_mismatch(*doc, "chat response"));
  auto choices = doc->find("choices");
  if (choices == doc->end() || choices->is_null()) return out;
  if (!choices->is_array()) return fail(errorf("choices: %w", {type_mismatch(*choices, "list")}));
  // Later choices are still type-checked although only index 0 is kept: with a valid first choice
  // and a number as the second, the reply fails at choices[1].
  for (size_t i = 0; i < choices->size(); ++i) {
    const json& c = (*choices)[i];
    if (c.is_null()) continue;
    if (!c.is_object()) return fail(errorf("choices[%d]: %w", {i, type_mismatch(c, "choice")}));
    std::string content;
    std::optional<std::string> finish;
    if (auto m = c.find("message"); m != c.end() && !m->is_null()) {
      if (!m->is_object()) return fail(errorf("choices[%d].message: %w", {i, type_mismatch(*m, "message")}));
      if (auto r = decode_member(*m, "content", content); !r) return fail(errorf("choices[%d].message.%w", {i, r.error()}));
    }
    if (auto f = c.find("finish_reason"); f != c.end() && !f->is_null()) {
      if (!f->is_string()) return fail(errorf("choices[%d].finish_reason: %w", {i, type_mismatch(*f, "string")}));
      finish = f->get<std::string>();
    }
    if (i == 0) out = Completion{true, std::move(content), std::move(finish)};
  }
  // Set from the list's length, not from what was read, so [null] gives any true with empty
  // content. That is why analyze tests the content as well.
  out.any = !choices->empty();
  return out;
}

}  // namespace

cloud::httpretry::Client default_review_client() { return cloud::httpretry::Client{0ms, true}; }

Result<AnalysisResult> analyze(const Ctx& ctx, const std::optional<cloud::httpretry::Client>& client,
                               const ReviewRequest& request) {
  const std::string server_url(trim(request.server_url));
  const std::string model(trim(request.model));
  const std::string policy(trim(request.policy));
  const std::string api_key(trim(request.api_key));

  if (model.empty()) return fail("AI model is required");
  auto endpoint = chat_completions_url(server_url);
  if (!endpoint) return fail(endpoint.error());
  // Comes after the model and URL checks, so wrong settings are reported even for an empty
  // transcript, yet no request is sent for one.
  if (request.words.empty()) return AnalysisResult{true, {}};

  auto body = encode_chat_request(model, system_message(policy), build_user_prompt(request.words, request.candidates));
  if (!body) return fail(body.error());

  // Builds the whole request from unchanged locals on each call, so a retry can send the same body
  // again. The locals are captured by reference and outlive do_request.
  auto new_request = [&]() -> Result<cloud::HttpRequest> {
    cloud::HttpRequest req;
    req.method = "POST";
    req.url = *endpoint;
    req.body = *body;
    req.headers.emplace_back("Content-Type", "application/json");
    if (!api_key.empty()) req.headers.emplace_back("Authorization", "Bearer " + api_key);
    return req;
  };
  auto resp = cloud::httpretry::do_request(ctx, client.value_or(default_review_client()), new_request, retry_options());
  if (!resp) return fail(errorf("AI request failed: %w", {resp.error()}));
  if (resp->status < 200 || resp->status > 299) return fail(provider_error(*resp));

  auto completion = decode_completion(resp->body);
  if (!completion) return fail(errorf("decode AI response: %w", {completion.error()}));
  // Tested before the finish reason: a reply cut off with blank content is reported as having no
  // completion, not as exceeding the output limit.
  if (!completion->any || trim(completion->content).empty()) return fail("AI response did not contain a completion");

  const std::string finish = completion->finish_reason.value_or("");
  // Only "stop" lets the text be parsed, since a cut reply could lack findings. With 10 words,
  // parse_response accepts indexes 0 to 9.
  if (finish == "stop") return parse_response(completion->content, request.words.size());
  if (finish == "length")
    return fail(
        "AI response exceeded the model's output limit; no findings were applied. Try a model with a larger output "
        "limit or shorter detection instructions");
  return fail(errorf("AI response was incomplete (finish reason: %s)",
                     {completion->finish_reason ? finish : std::string("missing")}));
}

}  // namespace tessaro::ai
