// The chat-completions review endpoint of the running service: bearer key, request checks,
// the reply's shape and the scripted model faults.
#include <gtest/gtest.h>

#include "local_service.h"
#include "localcloud/review_prompts.h"
#include "support/test_support.h"

namespace tessaro::testing {
namespace {

// Tests build a body with request, script a failure with fault where they need one, and send the
// body with chat. The valid key comes from the base fixture.
class ReviewEndpoint : public LocalServiceTest {
 protected:
  // The request exactly as the review client builds it.
  static std::string request(const std::vector<std::string>& lines, bool exclude_alcohol = false,
                             const std::string& model = "tessaro") {
    // ordered_json keeps the fields in the order written here, where plain json would sort them by
    // name.
    ordered_json body = {
        {"model", model},
        {"messages",
         {{{"role", "system"}, {"content", review_system_message(review_policy(exclude_alcohol))}},
          {{"role", "user"}, {"content", review_user_message(lines)}}}},
        {"temperature", 0},
        {"max_tokens", 8192},
        {"reasoning_effort", "none"}};
    return body.dump();
  }

  // Takes the whole Authorization value, scheme included, so tests can send a wrong scheme or an
  // empty key. An empty string sends no such header at all.
  HttpReply chat(const std::string& body, const std::string& auth) {
    HttpCall c;
    c.method = "POST";
    c.url = svc->url() + "/api/ai/v1/chat/completions";
    c.headers = {"Content-Type: application/json"};
    if (!auth.empty()) c.headers.push_back("Authorization: " + auth);
    c.body = body;
    c.has_body = true;
    return http(c, svc->ca_file());
  }

  // Scripts a rule for this endpoint, to be used by a later chat. The assertion leaves only this
  // helper, so after a failure the test goes on.
  void fault(const json& rule) {
    json r = rule;
    r["endpoint"] = "review";
    auto reply = svc->control("POST", "/control/faults", r);
    ASSERT_EQ(reply.status, 200) << reply.body;
  }

};

TEST_F(ReviewEndpoint, AnswersRangesInTheChatCompletionShape) {
  // Counting words from 0, "Hennessy" is 2 and "blunt" is 6, which gives two one-word ranges.
  auto reply = chat(request({"Pour the Hennessy and pass the blunt"}), "Bearer " + key);
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto j = reply.json_body();
  EXPECT_EQ(j["object"], "chat.completion");
  EXPECT_EQ(j["model"], "tessaro");
  ASSERT_EQ(j["choices"].size(), 1u);
  EXPECT_EQ(j["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(j["choices"][0]["message"]["role"], "assistant");
  // The message content is a string that itself holds JSON, so it is parsed a second time.
  auto content = parse_json(j["choices"][0]["message"]["content"].get<std::string>());
  ASSERT_TRUE(content) << j.dump();
  ASSERT_EQ((*content)["ranges"].size(), 2u);
  EXPECT_EQ((*content)["ranges"][0]["start_index"], 2);
  EXPECT_EQ((*content)["ranges"][0]["end_index"], 2);
  EXPECT_EQ((*content)["ranges"][1]["start_index"], 6);
  EXPECT_EQ((*content)["ranges"][0]["reason"], "alcohol reference");

  // The policy travels in the request: the alcohol variant keeps the brandy.
  auto kept = chat(request({"Pour the Hennessy and pass the blunt"}, true), "Bearer " + key).json_body();
  auto kept_content = parse_json(kept["choices"][0]["message"]["content"].get<std::string>());
  ASSERT_TRUE(kept_content);
  // The whole array is compared, so a leftover alcohol range or an additional field would fail
  // too.
  EXPECT_EQ((*kept_content)["ranges"], json::parse(R"([{"start_index":6,"end_index":6,"reason":"drug reference"}])"));
}

TEST_F(ReviewEndpoint, ChecksTheBearerKeyAndTheRequest) {
  struct Case {
    std::string auth, body;
    long status;
    std::string code;
  };
  // A valid body for the rows that test the key; the rows that test the body use a valid key. Each
  // row thus has one reason to be refused.
  const std::string ok = request({"hello"});
  // A separate key is made and revoked, because the fixture's own key is still needed by the later
  // rows.
  auto revoke_key = svc->control("POST", "/control/keys").json_body()["key"].get<std::string>();
  ASSERT_EQ(svc->control("POST", "/control/keys/revoke", {{"key", revoke_key}}).status, 200);
  // A scheme with nothing after it and a scheme other than Bearer count as a missing key, not an
  // invalid one. The last row shows that the scheme's case does not matter; its empty code skips
  // the error check.
  const std::vector<Case> cases = {
      {"", ok, 401, "missing_api_key"},
      {"Bearer ", ok, 401, "missing_api_key"},
      {"Basic " + key, ok, 401, "missing_api_key"},
      {"Bearer not-a-key", ok, 401, "invalid_api_key"},
      {"Bearer " + revoke_key, ok, 401, "invalid_api_key"},
      {"Bearer " + key, "{", 400, "invalid_json"},
      {"Bearer " + key, request({"hello"}, false, "gpt-x"), 404, "model_not_found"},
      {"Bearer " + key, R"({"model":"tessaro","messages":[]})", 400, "invalid_messages"},
      {"Bearer " + key, R"({"model":"tessaro","messages":[{"role":"system","content":"x"}]})", 400, "invalid_messages"},
      {"bearer " + key, ok, 200, ""},
  };
  for (const auto& c : cases) {
    auto reply = chat(c.body, c.auth);
    EXPECT_EQ(reply.status, c.status) << c.auth << " " << c.body.substr(0, 60) << " " << reply.body;
    if (!c.code.empty()) {
      EXPECT_EQ(reply.json_body()["error"]["code"], c.code) << reply.body;
    }
  }

  // A transcript past the model's context gets the answer clients recognise as a context limit.
  std::vector<std::string> lines(8000, "la la la la la");
  // 8000 lines of five words make 40000 indexed words in one message.
  auto big = chat(request(lines), "Bearer " + key);
  EXPECT_EQ(big.status, 400);
  EXPECT_NE(big.body.find("maximum context length"), std::string::npos) << big.body.substr(0, 300);
}

TEST_F(ReviewEndpoint, ScriptedModelFaults) {
  const std::string body = request({"fuck this"});
  const std::string auth = "Bearer " + key;
  // Uses EXPECT because an ASSERT cannot return from a lambda that has a value to give back.
  auto first_choice = [&](const HttpReply& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json_body()["choices"][0];
  };

  fault({{"kind", "fenced"}});
  auto fenced = first_choice(chat(body, auth));
  // The usual answer wrapped in a Markdown code fence, so a client that parses the content
  // directly would fail on it.
  EXPECT_EQ(fenced["message"]["content"], "```json\n{\"ranges\":[{\"start_index\":0,\"end_index\":0,\"reason\":\"profanity\"}]}\n```");

  fault({{"kind", "length"}});
  auto cut = first_choice(chat(body, auth));
  EXPECT_EQ(cut["finish_reason"], "length");
  // A cut-off answer has to be broken JSON as well, not just carry the "length" reason.
  EXPECT_FALSE(parse_json(cut["message"]["content"].get<std::string>()));

  // A null finishReason in the rule puts a null into the reply, while leaving it out of the rule
  // drops the field. Clients meet these as two different cases.
  fault({{"kind", "finish"}, {"finishReason", nullptr}});
  EXPECT_TRUE(first_choice(chat(body, auth))["finish_reason"].is_null());
  fault({{"kind", "finish"}});
  EXPECT_FALSE(first_choice(chat(body, auth)).contains("finish_reason"));

  fault({{"kind", "invalidRanges"}});
  auto invalid = parse_json(first_choice(chat(body, auth))["message"]["content"].get<std::string>());
  ASSERT_TRUE(invalid);
  EXPECT_EQ((*invalid)["ranges"][0]["end_index"], 2);  // the word count: one past the last word

  fault({{"kind", "noChoices"}});
  auto none = chat(body, auth);
  // The list is there but empty, so first_choice, which takes element 0, is not used.
  EXPECT_EQ(none.json_body()["choices"], json::array());

  // The generic HTTP kinds come before the key check, as from a gateway.
  fault({{"status", 429}, {"retryAfter", 30}});
  // Sent without a key, this would be a 401 if the key were checked first.
  auto throttled = chat(body, "");
  EXPECT_EQ(throttled.status, 429);
  EXPECT_EQ(throttled.header("retry-after"), "30");

  // Every rule was used once; the next answer is the plain one again.
  auto plain = first_choice(chat(body, auth));
  EXPECT_EQ(plain["finish_reason"], "stop");
  EXPECT_EQ(plain["message"]["content"], "{\"ranges\":[{\"start_index\":0,\"end_index\":0,\"reason\":\"profanity\"}]}");
}

}  // namespace
}  // namespace tessaro::testing
