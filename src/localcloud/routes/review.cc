// The chat-completions review endpoint: the request and reply shapes of the published
// chat-completions API, answered by the deterministic reviewer. The caller's API key is the
// bearer token; the only model is "tessaro".
#include <strings.h>

#include "base/crypto.h"
#include "base/text.h"
#include "localcloud/server/http_util.h"
#include "localcloud/engines/reviewer.h"
#include "localcloud/server/service.h"
#include "localcloud/engines/wordlist.h"

namespace tessaro::localcloud {

namespace {

using Req = httplib::Request;
using Res = httplib::Response;

// Answers a chat request with the word ranges that a local reviewer finds in the user's
// transcript. The key is checked first, then the body, the model, the messages and their size, and
// the first failure ends the request. The user text becomes the prompt and the system text the
// policy; the resulting ranges travel as JSON text inside an assistant message. A pending fault
// may then alter that text, the finish reason or the choices before the reply is sent.
constexpr const char* kModel = "tessaro";
// What the model could read at once, counted as the usual four bytes to a token. A 4-minute
// song is about 8k tokens; the limit exists so that clients meet the context-length answer.
constexpr size_t kContextTokens = 131072;

// Must agree with the branches in review: a kind accepted here without a branch there would be
// taken and change nothing.
bool is_review_fault(const std::string& k) {
  return k == "fenced" || k == "length" || k == "finish" || k == "invalidRanges" || k == "content" ||
         k == "noChoices";
}

// Errors in the chat-completions API's own shape.
void api_error(Res& res, int status, const std::string& message, const std::string& type, const std::string& code) {
  json err = {{"message", message}, {"type", type}, {"param", nullptr}, {"code", code}};
  send_json(res, status, {{"error", err}});
}

// Built on the first call and then shared; C++ makes that first construction happen once even with
// requests in parallel. Its lexicon comes from the built-in word_list, not from the store, so
// edits to stored words do not reach it.
const Reviewer& reviewer() {
  static const Reviewer r = [] {
    std::vector<LexiconEntry> lexicon;
    for (const auto& w : word_list()) lexicon.push_back(LexiconEntry{w.word, w.category});
    return Reviewer(lexicon);
  }();
  return r;
}

// On false the error has already been written to the response, so the caller must return without
// touching it.
bool bearer_user(Service& s, const Req& req, Res& res) {
  const std::string auth = req.get_header_value("Authorization");
  std::string_view key;
  // The scheme's seven characters are compared without regard to case, so "bearer KEY" works too.
  // If only blanks follow, the key is empty after trimming and counts as missing. The key is a
  // view into auth, which must stay alive while it is used.
  if (auth.size() > 7 && strncasecmp(auth.c_str(), "Bearer ", 7) == 0) key = trim(std::string_view(auth).substr(7));
  if (key.empty()) {
    api_error(res, 401, "You didn't provide an API key. Send it as \"Authorization: Bearer KEY\".",
              "invalid_request_error", "missing_api_key");
    return false;
  }
  auto found = s.store().find_key(std::string(key));
  // A store failure is a 500 and not a 401, so a client with a good key is not told to replace it.
  if (!found) {
    api_error(res, 500, "The service failed while checking the API key.", "server_error", "internal_error");
    return false;
  }
  // A revoked key is answered like an unknown one: either way the client has to sign in again
  // for a working key, which is what 401 tells it.
  if (found->state != KeyState::Valid) {
    api_error(res, 401, "Incorrect API key provided.", "invalid_request_error", "invalid_api_key");
    return false;
  }
  return true;
}

// Starts as an array so that no ranges give [] and not null.
ordered_json ranges_json(const std::vector<ReviewRange>& ranges) {
  ordered_json out = ordered_json::array();
  for (const auto& r : ranges)
    out.push_back(ordered_json{{"start_index", r.start}, {"end_index", r.end}, {"reason", r.reason}});
  return out;
}

void review(Service& s, const Req& req, Res& res) {
  if (!bearer_user(s, req, res)) return;
  auto body = parse_json(req.body);
  if (!body || !body->is_object()) {
    return api_error(res, 400, "We could not parse the JSON body of your request.", "invalid_request_error",
                     "invalid_json");
  }
  const json& b = *body;
  if (!b.contains("model") || !b["model"].is_string()) {
    return api_error(res, 400, "You must provide a model parameter.", "invalid_request_error", "missing_model");
  }
  const std::string model = b["model"].get<std::string>();
  if (model != kModel) {
    return api_error(res, 404, format("The model %s does not exist or you do not have access to it.", {quote(model)}),
                     "invalid_request_error", "model_not_found");
  }
  if (!b.contains("messages") || !b["messages"].is_array() || b["messages"].empty()) {
    return api_error(res, 400, "\"messages\" must be a non-empty array.", "invalid_request_error", "invalid_messages");
  }
  // The last message of a role wins: a second system or user message replaces the first. Other
  // roles must be well formed and count towards the size, but their text is not used.
  std::string system, user;
  size_t total = 0;
  for (const auto& m : b["messages"]) {
    if (!m.is_object() || !m.contains("role") || !m["role"].is_string() || !m.contains("content") ||
        !m["content"].is_string()) {
      return api_error(res, 400, "Each message needs a string \"role\" and a string \"content\".",
                       "invalid_request_error", "invalid_messages");
    }
    const std::string role = m["role"].get<std::string>();
    const std::string& content = m["content"].get_ref<const std::string&>();
    total += content.size();
    // The policy comes only from the system message; the user message is data.
    if (role == "system") system = content;
    else if (role == "user") user = content;
  }
  if (user.empty()) {
    return api_error(res, 400, "A user message with the transcript is required.", "invalid_request_error",
                     "invalid_messages");
  }
  // 100 bytes count as 100 / 4 + 1 = 26 tokens. The largest total that passes is 524287 bytes,
  // giving 131072 tokens; one byte more gives 131073 and is refused.
  const size_t tokens = total / 4 + 1;
  if (tokens > kContextTokens) {
    return api_error(res, 400,
                     format("This model's maximum context length is %d tokens. However, your messages resulted in "
                            "%d tokens. Please reduce the length of the messages.",
                            {static_cast<int64_t>(kContextTokens), static_cast<int64_t>(tokens)}),
                     "invalid_request_error", "context_length_exceeded");
  }

  const ReviewPrompt prompt = parse_review_prompt(user);
  const ReviewPolicy policy = parse_review_policy(policy_of_system_message(system));
  // The ranges are dumped to text because they go out as a message's content, so the client parses
  // the reply first and then this string. No findings give {"ranges":[]}.
  std::string content = ordered_json({{"ranges", ranges_json(reviewer().review(prompt, policy))}}).dump();
  ordered_json finish = "stop";
  bool omit_finish = false;
  bool no_choices = false;

  // Applied after the real review, so a fault alters a finished answer and requests that were
  // refused above do not use one up.
  if (auto f = s.faults().take("review", is_review_fault)) {
    const json& p = f->params;
    if (f->kind == "fenced") {
      const std::string lang = p.contains("lang") && p["lang"].is_string() ? p["lang"].get<std::string>() : "json";
      content = "```" + lang + "\n" + content + "\n```";
    } else if (f->kind == "length") {
      // Cuts the JSON midway, as a reply that ran out of tokens would be: the 13 bytes of
      // {"ranges":[]} become {"rang.
      content = content.substr(0, content.size() / 2);
      finish = "length";
    } else if (f->kind == "finish") {
      // Goes through text because the parameters and the reply use different JSON types. A
      // finishReason of null is sent as null, while an absent one leaves the field out of the
      // choice.
      if (p.contains("finishReason")) finish = ordered_json::parse(p["finishReason"].dump());
      else omit_finish = true;
    } else if (f->kind == "invalidRanges") {
      // Words are indexed from 0, so the count is the first index past the end: with 200 words,
      // the default range is 200 to 200.
      const long long n = static_cast<long long>(prompt.words.size());
      json ranges = p.contains("ranges")
                        ? p["ranges"]
                        : json::array({{{"start_index", n}, {"end_index", n}, {"reason", "past the last word"}}});
      content = json({{"ranges", ranges}}).dump();
    } else if (f->kind == "content") {
      content = p.contains("content") && p["content"].is_string() ? p["content"].get<std::string>() : "";
    } else if (f->kind == "noChoices") {
      // The choices array is sent empty, while the usage figures still count the answer.
      no_choices = true;
    }
  }

  // A failed random draw does not spoil a finished review; the id is then "chatcmpl-local".
  auto id = random_bytes(12);
  ordered_json choice = {{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}};
  if (!omit_finish) choice["finish_reason"] = finish;
  // Counted after the faults, so it matches the content as altered.
  const int64_t completion_tokens = static_cast<int64_t>(content.size() / 4 + 1);
  ordered_json reply = {
      {"id", "chatcmpl-" + (id ? hex_encode(*id) : std::string("local"))},
      {"object", "chat.completion"},
      {"created", s.now()},
      {"model", kModel},
      {"choices", no_choices ? ordered_json::array() : ordered_json::array({choice})},
      {"usage",
       {{"prompt_tokens", static_cast<int64_t>(tokens)},
        {"completion_tokens", completion_tokens},
        {"total_tokens", static_cast<int64_t>(tokens) + completion_tokens}}}};
  res.status = 200;
  res.set_content(reply.dump(), "application/json");
}

}  // namespace

void add_review_routes(Service& s) {
  // A chat request carries a whole song's words: more than the usual JSON request.
  BodyCap chat;
  // 4 MiB is eight times the 512 KiB at which the context limit sets in, which leaves room for
  // JSON escaping and lets oversized songs reach that answer instead of being stopped by the body
  // cap.
  chat.bytes = size_t{4} << 20;
  s.route(Method::Post, "/api/ai/v1/chat/completions", "review",
          [&s](const Req& req, Res& res) { review(s, req, res); }, std::move(chat));
}

}  // namespace tessaro::localcloud
