// The review client's pure parts: the endpoint rule, the reading of the model's reply, the
// refusal hints, the user message and the policy texts.
#include <gtest/gtest.h>

#include "ai/chat_url.h"
#include "ai/prompt.h"
#include "ai/provider_error.h"
#include "ai/reply.h"
#include "ai/review_policy.h"
#include "localcloud/review_prompts.h"
#include "support/test_support.h"

namespace tessaro::ai {
namespace {

TEST(ChatCompletionsURL, Table) {
  struct {
    const char* in;
    const char* url;  // nullptr: fails with `error`
    const char* error;
  } cases[] = {
      {"https://api.example.com/v1/", "https://api.example.com/v1/chat/completions", nullptr},
      {"  https://api.example.com/v1  ", "https://api.example.com/v1/chat/completions", nullptr},
      {"https://api.example.com/v1/chat/completions/", "https://api.example.com/v1/chat/completions", nullptr},
      {"https://api.example.com/v1/Chat/Completions", "https://api.example.com/v1/Chat/Completions", nullptr},
      {"HTTP://127.0.0.1:8787", "HTTP://127.0.0.1:8787/chat/completions", nullptr},
      {"https://h.example///", "https://h.example/chat/completions", nullptr},
      {"", nullptr, "AI server URL is required"},
      {" / ", nullptr, "AI server URL is required"},
      {"ftp://files.example.com/v1", nullptr, "AI server URL must use http or https"},
      {"api.example.com/v1", nullptr, "AI server URL must include a valid http or https scheme"},
      {"localhost:8080", nullptr, "AI server URL must include a valid http or https scheme"},
      {"http://", nullptr, "AI server URL must include a valid http or https scheme"},
      {"https://bad host/v1", nullptr, "AI server URL must include a valid http or https scheme"},
  };
  for (const auto& c : cases) {
    auto r = chat_completions_url(c.in);
    if (c.url) {
      // ASSERT ends the test here, because the next line reads *r, which a failed result does not
      // hold.
      ASSERT_TRUE(r) << c.in << ": " << r.error().text();
      EXPECT_EQ(*r, c.url) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in << " gave " << *r;
      EXPECT_EQ(r.error().text(), c.error) << c.in;
    }
  }
}

// Flattens the ranges to one string, such as "[2,3 a][4,5 b]", so that order, bounds and merged
// reasons are compared in one step. No ranges give an empty string, which a table row uses to
// expect success without findings, as opposed to nullptr for a failure.
std::string ranges_text(const AnalysisResult& r) {
  std::string out;
  for (const auto& x : r.ranges) out += "[" + std::to_string(x.start_index) + "," + std::to_string(x.end_index) + " " + x.reason + "]";
  return out;
}

// Indexes count from 0 and both ends are included: with 5 words, a range ending at 4 passes and
// one ending at 5 fails. Ranges are sorted by start and joined when they share a word, so 4-6 drug
// and 2-4 slur become [2,6 slur; drug], the reasons following the sorted order. 2-3 and 4-5 share
// no word and stay two ranges. An index of the wrong type counts as invalid JSON, a missing one as
// an invalid range.
TEST(ParseResponse, Table) {
  struct {
    const char* content;
    // Size of the transcript the indexes are checked against; with 0 even the range 0-0 is
    // invalid.
    size_t words;
    const char* ranges;  // nullptr: fails with `error` (a prefix)
    const char* error;
  } cases[] = {
      {R"({"ranges":[]})", 5, "", nullptr},
      {R"(  {"ranges":[{"start_index":1,"end_index":1,"reason":" slur "}]} )", 5, "[1,1 slur]", nullptr},
      // Fences: with or without the language tag; only a closed fence is removed.
      {"```json\n{\"ranges\":[{\"start_index\":0,\"end_index\":0,\"reason\":\"x\"}]}\n```", 5, "[0,0 x]", nullptr},
      {"```\n{\"ranges\":[]}\n```", 5, "", nullptr},
      {"```json\n{\"ranges\":[]}", 5, nullptr, "AI response was not valid JSON: "},
      {"```JSON\n{\"ranges\":[]}\n```", 5, nullptr, "AI response was not valid JSON: "},
      {"```", 5, nullptr, "AI response was not valid JSON: "},
      // Key forms: camel case when snake case is absent (or null); snake case wins when both are given.
      {R"({"ranges":[{"startIndex":2,"endIndex":3,"reason":"drug"}]})", 5, "[2,3 drug]", nullptr},
      {R"({"ranges":[{"start_index":1,"startIndex":3,"end_index":1,"endIndex":4,"reason":"a"}]})", 5, "[1,1 a]", nullptr},
      {R"({"ranges":[{"start_index":null,"startIndex":3,"end_index":3,"reason":"a"}]})", 5, "[3,3 a]", nullptr},
      {R"({"ranges":[{"start_index":2,"end_index":3,"reason":"a","extra":{"x":1}}],"note":"hi"})", 5, "[2,3 a]", nullptr},
      // Sorting and merging: overlaps merge, adjacent ranges stay apart, a reason is not repeated.
      {R"({"ranges":[{"start_index":4,"end_index":6,"reason":"drug"},{"start_index":2,"end_index":4,"reason":"slur"}]})",
       8, "[2,6 slur; drug]", nullptr},
      {R"({"ranges":[{"start_index":2,"end_index":3,"reason":"a"},{"start_index":4,"end_index":5,"reason":"b"}]})", 8,
       "[2,3 a][4,5 b]", nullptr},
      {R"({"ranges":[{"start_index":1,"end_index":5,"reason":"slur"},{"start_index":2,"end_index":3,"reason":"slur"}]})",
       8, "[1,5 slur]", nullptr},
      {R"({"ranges":[{"start_index":3,"end_index":3,"reason":"b"},{"start_index":1,"end_index":3,"reason":"a"},
          {"start_index":3,"end_index":4,"reason":"c"},{"start_index":0,"end_index":0,"reason":"z"}]})",
       8, "[0,0 z][1,4 a; b; c]", nullptr},
      // Validation: the first bad range fails the whole reply.
      {R"({"ranges":[{"start_index":0,"end_index":5,"reason":"x"}]})", 5, nullptr, "AI response contained an invalid word range"},
      {R"({"ranges":[{"start_index":0,"end_index":4,"reason":"x"}]})", 5, "[0,4 x]", nullptr},
      {R"({"ranges":[{"start_index":-1,"end_index":0,"reason":"x"}]})", 5, nullptr, "AI response contained an invalid word range"},
      {R"({"ranges":[{"start_index":3,"end_index":2,"reason":"x"}]})", 5, nullptr, "AI response contained an invalid word range"},
      {R"({"ranges":[{"end_index":2,"reason":"x"}]})", 5, nullptr, "AI response contained an invalid word range"},
      {R"({"ranges":[null]})", 5, nullptr, "AI response contained an invalid word range"},
      {R"({"ranges":[{"start_index":0,"end_index":0,"reason":"x"},{"start_index":0,"end_index":0,"reason":"  "}]})", 5,
       nullptr, "AI response contained a range without a reason"},
      {R"({"ranges":[{"start_index":0,"end_index":0}]})", 5, nullptr, "AI response contained a range without a reason"},
      {R"({"ranges":[{"start_index":0,"end_index":0,"reason":"x"}]})", 0, nullptr, "AI response contained an invalid word range"},
      // Shapes that are not the payload.
      {"{}", 5, nullptr, "AI response did not contain ranges"},
      {R"({"ranges":null})", 5, nullptr, "AI response did not contain ranges"},
      {"null", 5, nullptr, "AI response did not contain ranges"},
      {R"({"ranges":{}})", 5, nullptr, "AI response was not valid JSON: "},
      {R"({"ranges":[{"start_index":1.5,"end_index":2,"reason":"x"}]})", 5, nullptr, "AI response was not valid JSON: "},
      {R"({"ranges":[{"start_index":"1","end_index":2,"reason":"x"}]})", 5, nullptr, "AI response was not valid JSON: "},
      {R"({"ranges":[{"start_index":99999999999999999999,"end_index":2,"reason":"x"}]})", 5, nullptr,
       "AI response was not valid JSON: "},
      {R"({"ranges":[{"start_index":1,"end_index":2,"reason":7}]})", 5, nullptr, "AI response was not valid JSON: "},
      {R"({"ranges":[]} trailing)", 5, nullptr, "AI response was not valid JSON: "},
      {"[]", 5, nullptr, "AI response was not valid JSON: "},
      {"Sure! Here are the ranges.", 5, nullptr, "AI response was not valid JSON: "},
  };
  for (const auto& c : cases) {
    auto r = parse_response(c.content, c.words);
    if (c.ranges) {
      ASSERT_TRUE(r) << c.content << ": " << r.error().text();
      // A reply without findings still counts as reviewed.
      EXPECT_TRUE(r->reviewed);
      EXPECT_EQ(ranges_text(*r), c.ranges) << c.content;
    } else {
      ASSERT_FALSE(r) << c.content << " gave " << ranges_text(*r);
      EXPECT_TRUE(r.error().text().starts_with(c.error)) << c.content << ": " << r.error().text();
      // A prefix that ends in a colon and a space announces a detail the table doesn't spell out,
      // so the text must be longer than the prefix itself.
      if (std::string_view(c.error).ends_with(": ")) {
        EXPECT_GT(r.error().text().size(), std::string_view(c.error).size());
      }
    }
  }
}

// The status picks the hint unless the body speaks of the context limit: a 401 with "prompt is too
// long" gets the context hint, not the key one. The last two rows probe the search limit. The
// phrase has 15 bytes, so after 16369 x's it ends at byte 16384 and is found, while after 16370
// its final letter falls outside and the plain 400 hint is given.
TEST(ProviderError, Table) {
  const std::string context =
      "The transcript and instructions exceed this model's context limit. Choose a model with a larger context window "
      "or shorten the detection instructions. The transcript was not truncated.";
  struct {
    int status;
    std::string body;
    std::string hint;
  } cases[] = {
      {401, R"({"error":{"code":"invalid_api_key"}})", "Check the AI API key and its access to the configured model in Settings."},
      {403, "", "Check the AI API key and its access to the configured model in Settings."},
      {402, "", "The AI provider requires credits or billing setup. Check your provider account."},
      {429, "slow down", "The AI provider's rate or quota limit was reached. Check your provider account and retry later."},
      {400, "bad request", "Check the server URL and model, then try again."},
      {404, R"({"error":{"code":"model_not_found"}})", "Check the server URL and model, then try again."},
      {302, "", "Check the server URL and model, then try again."},
      {500, "", "The AI provider is unavailable. Try again later."},
      {503, "<html>busy</html>", "The AI provider is unavailable. Try again later."},
      // Context-limit wording wins whatever the status, in any letter case.
      {400, "This model's Maximum Context length is 8192 tokens", context},
      {413, R"({"error":{"code":"context_length_exceeded"}})", context},
      {500, "the context window was exceeded", context},
      {429, "Too many tokens in the request", context},
      {401, "prompt is too long", context},
      {400, "context length", context},
      // Only the first 16384 bytes are looked at.
      {400, std::string(16384 - 15, 'x') + "maximum context", context},
      {400, std::string(16384 - 14, 'x') + "maximum context", "Check the server URL and model, then try again."},
  };
  for (const auto& c : cases) {
    cloud::HttpResponse resp;
    resp.status = c.status;
    resp.body = c.body;
    // Only 40 bytes of the body are printed on failure, because the two boundary rows hold about
    // 16 KB each.
    EXPECT_EQ(provider_error(resp).text(), "AI server returned HTTP " + std::to_string(c.status) + ". " + c.hint)
        << c.status << " " << c.body.substr(0, 40);
  }
}

// Candidates are checked against the number of words, not the words' own index values: with 4
// words, 3 is kept although the last word is numbered 7, and -1, 4 and 99 are dropped. The rest is
// sorted and duplicates stay, so 3, 2, 0, 2 becomes [0,2,2,3]. Each line prints the word's own
// index, and times get three decimals, so 1.0004 reads 1.000. A tab inside a word goes through
// unchanged.
TEST(BuildUserPrompt, CandidatesAndWordLines) {
  std::vector<TranscriptWord> words = {{0, "Pour", 0, 0.25}, {1, "the", 0.3, 0.55}, {2, "Hennessy", 0.6, 1.0004},
                                       {7, "tab\there", 12.5, 13.0}};
  EXPECT_EQ(build_user_prompt(words, {3, -1, 2, 4, 0, 2, 99}),
            "Database candidate indexes: [0,2,2,3]\n"
            "Indexed transcript words:\n"
            "0\tPour\t0.000-0.250\n"
            "1\tthe\t0.300-0.550\n"
            "2\tHennessy\t0.600-1.000\n"
            "7\ttab\there\t12.500-13.000\n");
  // 33 characters cover the first line with its line break; 4 is the first index past the four
  // words.
  EXPECT_EQ(build_user_prompt(words, {4, -3}).substr(0, 33), "Database candidate indexes: none\n");
  // Without words even index 0 is out of range, and the heading of the word list is still written.
  EXPECT_EQ(build_user_prompt({}, {0}), "Database candidate indexes: none\nIndexed transcript words:\n");
}

// The flag picks between a policy that flags alcohol and drugs alike and one that keeps alcohol.
// The exact comparison covers each whole text; the phrase checks after it tie each variant to its
// meaning, and would still fail if both copies were swapped in the same way.
TEST(ReviewPolicy, BothVariantsAndTheEndpoint) {
  const std::string plain = lyric_review_instructions(false);
  const std::string keep = lyric_review_instructions(true);
  // Written out twice, apart: the client's texts and the test tree's copy must agree exactly.
  EXPECT_EQ(plain, testing::review_policy(false));
  EXPECT_EQ(keep, testing::review_policy(true));

  EXPECT_NE(plain.find("every reference to alcohol or drugs"), std::string::npos);
  EXPECT_NE(plain.find("cut \"Hennessy\" and \"blunt\" as two ranges."), std::string::npos);
  EXPECT_EQ(plain.find("non-alcohol drugs"), std::string::npos);
  EXPECT_EQ(plain.find("Keep references to alcoholic drinks"), std::string::npos);
  EXPECT_FALSE(plain.ends_with("\n"));

  EXPECT_NE(keep.find("every reference to non-alcohol drugs"), std::string::npos);
  EXPECT_NE(keep.find("cut \"blunt\" only."), std::string::npos);
  EXPECT_EQ(keep.find("every reference to alcohol or drugs"), std::string::npos);
  // The keep variant carries its extra paragraph at the very end, set off by a blank line.
  EXPECT_TRUE(keep.ends_with(
      "language that is not in the database.\n\nKeep references to alcoholic drinks, brands, drinking, and drunkenness. "
      "Flag words in the same line only if they independently meet another rule. Use the context to tell shots of "
      "liquor from gunshots, and drinking alcohol from using other drugs."));

  EXPECT_EQ(system_message("P"), testing::review_system_message("P"));

  testing::ScopedEnv cloud("TESSARO_CLOUD_URL", "https://cloud.example:9000/");
  // A blank address, empty or just spaces, falls back to TESSARO_CLOUD_URL, whose trailing slash
  // does not double up with the path.
  EXPECT_EQ(tessaro_ai_base_url(""), "https://cloud.example:9000/api/ai/v1");
  EXPECT_EQ(tessaro_ai_base_url("  "), "https://cloud.example:9000/api/ai/v1");
  // An address that is given wins over the variable; outer spaces and trailing slashes go before
  // /api/ai/v1 is added.
  EXPECT_EQ(tessaro_ai_base_url(" https://other.example/// "), "https://other.example/api/ai/v1");
  // The base ends in /v1, so the endpoint rule appends its own path, and the two functions can be
  // chained as they are.
  EXPECT_EQ(chat_completions_url(tessaro_ai_base_url("https://other.example")).value(),
            "https://other.example/api/ai/v1/chat/completions");
}

}  // namespace
}  // namespace tessaro::ai
