// The review client on the wire, against a scripted HTTP server: the request exactly as sent,
// the reading of the completion, and which refusals get their one retry.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "ai/analyze.h"
#include "base/json.h"
#include "cloud/httpretry.h"
#include "cloud/script_server.h"

namespace tessaro::ai {
namespace {

using namespace std::chrono_literals;
using testing::Answer;

// Wraps content in a chat completion with one choice. A string finish is sent as it is, nullptr
// becomes "finish_reason": null, and a discarded json value leaves the key out, so the tests can
// send a null and an absent reason apart.
std::string completion(const std::string& content, const json& finish = "stop") {
  json choice = {{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}};
  if (!finish.is_discarded()) choice["finish_reason"] = finish;
  return json{{"id", "x"}, {"choices", json::array({choice})}}.dump();
}

Answer answer(int status, std::string body, std::map<std::string, std::string> headers = {}) {
  return Answer{status, std::move(body), std::move(headers)};
}

// Out of order and with both key forms, so the test that uses it also sees the sorting and the
// camel-case fallback.
const std::string kTwoRanges = R"({"ranges":[{"start_index":2,"end_index":2,"reason":"alcohol"},{"startIndex":0,"endIndex":0,"reason":"profanity"}]})";

// Runs analyze against a local scripted server, with the retry code's sleep and log replaced by
// recorders, so a retry's wait costs no real time and can be counted. mu guards waits and log;
// what the server records has a mutex of its own.
class ReviewWire : public ::testing::Test {
 protected:
  testing::ScriptServer server;
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> waits;
  std::vector<std::string> log;

  void SetUp() override {
    // Returning success at once makes the retry go on as if the wait had passed.
    cloud::httpretry::set_sleep_hook([this](const Ctx&, std::chrono::nanoseconds d) -> Result<> {
      std::lock_guard l(mu);
      waits.push_back(d);
      return {};
    });
    cloud::httpretry::set_log_hook([this](const std::string& line) {
      std::lock_guard l(mu);
      log.push_back(line);
    });
  }
  // The hooks capture this fixture but are held outside it, so they must be cleared before it is
  // destroyed.
  void TearDown() override {
    cloud::httpretry::set_sleep_hook(nullptr);
    cloud::httpretry::set_log_hook(nullptr);
  }

  // The padding around the model and the policy, the slash after /v1 and candidate 9, which has no
  // word, are there to be trimmed or dropped on the way.
  ReviewRequest request(std::string key = "k-123") {
    ReviewRequest r;
    r.words = {{0, "Damn", 0, 0.2}, {1, "pour", 0.3, 0.5}, {2, "Hennessy", 0.6, 1.0}};
    r.candidates = {2, 9};
    r.server_url = server.url() + "/v1/";
    r.model = " tessaro ";
    r.policy = "\n Flag everything. \n";
    r.api_key = std::move(key);
    return r;
  }
};

TEST_F(ReviewWire, RequestIsSentAsSpecifiedAndTheReplyIsRead) {
  server.script({answer(200, completion(kTwoRanges))});
  auto r = analyze(Context::background(), std::nullopt, request("  k-123 "));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->reviewed);
  ASSERT_EQ(r->ranges.size(), 2u);
  EXPECT_EQ(r->ranges[0], (FlaggedRange{0, 0, "profanity"}));
  EXPECT_EQ(r->ranges[1], (FlaggedRange{2, 2, "alcohol"}));

  std::lock_guard l(server.mu_);
  EXPECT_EQ(server.last_path, "/v1/chat/completions");
  EXPECT_EQ(server.last_headers["Content-Type"], "application/json");
  EXPECT_EQ(server.last_headers["Authorization"], "Bearer k-123");
  // ordered_json keeps the keys in the order sent; plain json sorts them, and the order check
  // below would fail.
  auto body = ordered_json::parse(server.last_body);
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "temperature", "max_tokens", "reasoning_effort"}));
  EXPECT_EQ(body["model"], "tessaro");
  // Asked apart from the value, because json compares 0 and 0.0 as equal.
  EXPECT_TRUE(body["temperature"].is_number_integer());
  EXPECT_EQ(body["temperature"], 0);
  EXPECT_EQ(body["max_tokens"], 8192);
  EXPECT_EQ(body["reasoning_effort"], "none");
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  const std::string system = body["messages"][0]["content"];
  // The policy stands trimmed between two lines of dashes.
  EXPECT_NE(system.find("---\nFlag everything.\n---"), std::string::npos) << system;
  EXPECT_EQ(body["messages"][1]["role"], "user");
  EXPECT_EQ(body["messages"][1]["content"],
            "Database candidate indexes: [2]\nIndexed transcript words:\n0\tDamn\t0.000-0.200\n1\tpour\t0.300-0.500\n"
            "2\tHennessy\t0.600-1.000\n");
  EXPECT_EQ(server.requests, 1);
}

TEST_F(ReviewWire, EmptyKeySendsNoAuthorizationAndBadTextStillEncodes) {
  server.script({answer(200, completion(R"({"ranges":[]})"))});
  auto req = request("   ");
  req.words[1].text = "caf\xC3";  // a transcript cut inside a UTF-8 sequence
  auto r = analyze(Context::background(), std::nullopt, req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->ranges.empty());
  std::lock_guard l(server.mu_);
  EXPECT_EQ(server.last_headers.count("Authorization"), 0u);
  // The lone lead byte C3 is not valid UTF-8, so EF BF BD, the encoded replacement character, has
  // to arrive in its place.
  EXPECT_NE(server.last_body.find("caf\xEF\xBF\xBD"), std::string::npos);
}

// The rows pin the order of the checks: the model first, then the URL, then the words. The second
// row has no model, a refused scheme and no words, and reports the model. The last row names port
// 1, where the transport test below expects a failure, yet succeeds: without words analyze returns
// before it connects.
TEST_F(ReviewWire, ChecksComeBeforeAnyRequest) {
  struct {
    std::string model, url;
    bool words;
    std::string error;  // empty: reviewed with no ranges
  } cases[] = {
      {"  ", "http://127.0.0.1:1", true, "AI model is required"},
      {"", "ftp://x", false, "AI model is required"},
      {"m", "", false, "AI server URL is required"},
      {"m", "127.0.0.1:1", false, "AI server URL must include a valid http or https scheme"},
      {"m", "http://127.0.0.1:1", false, ""},
  };
  for (const auto& c : cases) {
    auto req = request();
    req.model = c.model;
    req.server_url = c.url;
    if (!c.words) req.words.clear();
    auto r = analyze(Context::background(), std::nullopt, req);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_TRUE(r->reviewed);
      EXPECT_TRUE(r->ranges.empty());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  EXPECT_EQ(server.count(), 0);
}

// Each row scripts the server's answers and expects a result plus two counts. A followed redirect
// adds a request but no wait, so the 307 row has 2 and 0, whereas a retried 429 has 2 and 1. Spare
// answers show what must not happen: behind the 503 a good completion is waiting, so a retry would
// turn the expected error into a success. "429 twice" stops at the second refusal and leaves the
// third answer unused.
TEST_F(ReviewWire, CompletionsAndRefusals) {
  const std::string ok = R"({"ranges":[{"start_index":1,"end_index":1,"reason":"drink"}]})";
  const std::string context_hint =
      "The transcript and instructions exceed this model's context limit. Choose a model with a larger context window "
      "or shorten the detection instructions. The transcript was not truncated.";
  struct {
    const char* name;
    std::deque<Answer> answers;
    std::string error;  // empty: success with the one range of `ok`
    int requests;
    // Sleeps the retry code asked for, counted through the hook.
    int waits;
  } cases[] = {
      {"stop", {answer(200, completion(ok))}, "", 1, 0},
      {"only the first choice counts",
       {answer(200, R"({"choices":[{"message":{"content":)" + json(ok).dump() +
                  R"(},"finish_reason":"stop"},{"message":{"content":"x"},"finish_reason":"length"}]})")},
       "", 1, 0},
      {"length", {answer(200, completion(ok, "length"))},
       "AI response exceeded the model's output limit; no findings were applied. Try a model with a larger output "
       "limit or shorter detection instructions", 1, 0},
      {"null finish", {answer(200, completion(ok, nullptr))}, "AI response was incomplete (finish reason: missing)", 1, 0},
      {"absent finish", {answer(200, completion(ok, json::value_t::discarded))},
       "AI response was incomplete (finish reason: missing)", 1, 0},
      {"other finish", {answer(200, completion(ok, "content_filter"))},
       "AI response was incomplete (finish reason: content_filter)", 1, 0},
      {"no choices", {answer(200, R"({"choices":[]})")}, "AI response did not contain a completion", 1, 0},
      {"blank content", {answer(200, completion(" \n "))}, "AI response did not contain a completion", 1, 0},
      {"null body", {answer(200, "null")}, "AI response did not contain a completion", 1, 0},
      {"not JSON", {answer(200, "<html>")}, "decode AI response: ", 1, 0},
      {"content not a string", {answer(200, R"({"choices":[{"message":{"content":5},"finish_reason":"stop"}]})")},
       "decode AI response: ", 1, 0},
      {"bad payload", {answer(200, completion("no ranges here"))}, "AI response was not valid JSON: ", 1, 0},
      {"401", {answer(401, R"({"error":{"code":"invalid_api_key"}})")},
       "AI server returned HTTP 401. Check the AI API key and its access to the configured model in Settings.", 1, 0},
      {"400 context", {answer(400, R"({"error":{"message":"This model's maximum context length is 10 tokens"}})")},
       "AI server returned HTTP 400. " + context_hint, 1, 0},
      {"503 not retried", {answer(503, ""), answer(200, completion(ok))},
       "AI server returned HTTP 503. The AI provider is unavailable. Try again later.", 1, 0},
      {"502 not retried", {answer(502, ""), answer(200, completion(ok))},
       "AI server returned HTTP 502. The AI provider is unavailable. Try again later.", 1, 0},
      {"429 with a long Retry-After is not retried", {answer(429, "", {{"Retry-After", "30"}}), answer(200, completion(ok))},
       "AI server returned HTTP 429. The AI provider's rate or quota limit was reached. Check your provider account "
       "and retry later.", 1, 0},
      {"429 retried once", {answer(429, "", {{"Retry-After", "2"}}), answer(200, completion(ok))}, "", 2, 1},
      {"429 twice", {answer(429, ""), answer(429, ""), answer(200, completion(ok))},
       "AI server returned HTTP 429. The AI provider's rate or quota limit was reached. Check your provider account "
       "and retry later.", 2, 1},
      {"redirect followed", {answer(307, "", {{"Location", "/v2/chat/completions"}}), answer(200, completion(ok))}, "", 2, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.script(c.answers);
    {
      std::lock_guard l(server.mu_);
      // The fixture and its server are shared by the whole table, so each row has to start its
      // counts from zero.
      server.requests = 0;
    }
    // log is not cleared along with waits: the check after the loop wants the first line logged by
    // the whole table.
    waits.clear();
    auto r = analyze(Context::background(), std::nullopt, request());
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      ASSERT_EQ(r->ranges.size(), 1u);
      EXPECT_EQ(r->ranges[0], (FlaggedRange{1, 1, "drink"}));
    } else {
      ASSERT_FALSE(r);
      if (c.error.ends_with(": ")) EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
      else EXPECT_EQ(r.error().text(), c.error);
    }
    EXPECT_EQ(server.count(), c.requests);
    // Taken only after analyze has returned, because the hooks lock the same mutex.
    std::lock_guard l(mu);
    EXPECT_EQ(static_cast<int>(waits.size()), c.waits);
  }
  // The one retry waited what the server asked for (plus at most a quarter) and said so.
  std::lock_guard l(mu);
  // The first line has to come from the row with Retry-After 2, the earliest that is retried; the
  // 30-second row before it must not log one. Two seconds plus a quarter is 2.5, so the whole
  // number shown may be 2 or 3.
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(log[0] == "[ai-review] server busy (429), retrying in 2s" ||
              log[0] == "[ai-review] server busy (429), retrying in 3s")
      << log[0];
}

TEST_F(ReviewWire, KeyDoesNotFollowARedirectToAnotherHost) {
  // The same server under another host name: a redirect is followed, the bearer key is not.
  const std::string elsewhere = "http://localhost:" + server.url().substr(server.url().rfind(':') + 1);
  // Both host names reach the one scripted server, so it can record the headers of the second
  // request too.
  server.script({answer(307, "", {{"Location", elsewhere + "/v2/chat/completions"}}),
                 answer(200, completion(R"({"ranges":[]})"))});
  auto r = analyze(Context::background(), std::nullopt, request());
  ASSERT_TRUE(r) << r.error().text();
  std::lock_guard l(server.mu_);
  // Two requests show that the redirect was followed, so the missing header below belongs to the
  // second one.
  EXPECT_EQ(server.requests, 2);
  EXPECT_EQ(server.last_path, "/v2/chat/completions");
  EXPECT_EQ(server.last_headers.count("Authorization"), 0u);
}

TEST_F(ReviewWire, TransportFailureAndEndedContext) {
  auto req = request();
  // Nothing is expected to listen on port 1, so the connection fails; the error names the method
  // and the full URL, with the path already added.
  req.server_url = "http://127.0.0.1:1";
  auto down = analyze(Context::background(), std::nullopt, req);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().text().starts_with("AI request failed: Post \"http://127.0.0.1:1/chat/completions\": "))
      << down.error().text();

  auto ctx = Context::with_cancel(Context::background());
  // Cancelled before the call, so no request goes out even though the URL is the live server's,
  // and the error keeps its CanceledMark, by which a caller can tell a cancel from other failures.
  ctx->cancel();
  auto canceled = analyze(ctx, std::nullopt, request());
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().text().starts_with("AI request failed: ")) << canceled.error().text();
  EXPECT_TRUE(canceled.error().is<CanceledMark>());
  EXPECT_EQ(server.count(), 0);
}

}  // namespace
}  // namespace tessaro::ai
