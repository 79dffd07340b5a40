/*
 * Checks how a refusal from the backend becomes an Error and what callers can later ask about it.
 * The first test feeds raw bodies to the parser and compares both the BackendError payload and the
 * printed text. The second builds errors directly and asks the questions through a wrapping error,
 * as the payload has to survive "%w". The last covers the helper that turns a JSON member into
 * plain text.
 */
#include "cloud/backend_error.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace tessaro::cloud {
namespace {

// The text is the code, a colon and the message, or the message alone when there is no code. A
// body without a usable message falls back to a sentence with the operation, the status and the
// raw body, even if that body is empty. A numeric code is kept as text, so 7 prints as "7: ...".
TEST(BackendError, DecodingTable) {
  struct Case {
    int status;
    std::string body;
    std::string backend, code, message, text;
  } cases[] = {
      {422, R"({"error":{"code":"SONG_TOO_LONG","message":"Too long: 9:00"}})", R"({"code":"SONG_TOO_LONG","message":"Too long: 9:00"})",
       "SONG_TOO_LONG", "Too long: 9:00", "SONG_TOO_LONG: Too long: 9:00"},
      {403, R"({"error":"forbidden"})", "forbidden", "", "forbidden", "forbidden"},
      {429, R"({"error":"DAILY_SONG_LIMIT","code":"DAILY_SONG_LIMIT","message":"3 songs a day."})", "DAILY_SONG_LIMIT",
       "DAILY_SONG_LIMIT", "3 songs a day.", "DAILY_SONG_LIMIT: 3 songs a day."},
      {502, "<html>Bad gateway</html>", "", "", "Tessaro prepare failed (502): <html>Bad gateway</html>",
       "Tessaro prepare failed (502): <html>Bad gateway</html>"},
      {429, "", "", "", "Tessaro prepare failed (429): ", "Tessaro prepare failed (429): "},
      {400, R"({"error":null,"code":7})", "", "7", "Tessaro prepare failed (400): {\"error\":null,\"code\":7}",
       "7: Tessaro prepare failed (400): {\"error\":null,\"code\":7}"},
  };
  for (const auto& c : cases) {
    Error e = parse_tessaro_error_body("prepare", c.status, c.body);
    const auto* b = e.find<BackendError>();
    // Fatal, because the lines below dereference b.
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->status_code, c.status);
    EXPECT_EQ(b->backend_error, c.backend) << c.body;
    EXPECT_EQ(b->code, c.code) << c.body;
    EXPECT_EQ(b->message, c.message) << c.body;
    EXPECT_EQ(e.text(), c.text) << c.body;
  }
}

TEST(BackendError, QuestionsAcrossWrappedErrors) {
  Error refusal = backend_error({403, "", "", "no"});
  Error wrapped = errorf("job: %w", {refusal});
  EXPECT_EQ(status_code_of(wrapped), 403);
  EXPECT_TRUE(is_auth_error(wrapped));
  EXPECT_FALSE(status_code_of(Error("plain")).has_value());
  // An error that carries only an HttpStatus payload and no BackendError counts too: 401 here, 403
  // above.
  Error other = Error("gateway").with_payload(HttpStatus{401});
  EXPECT_TRUE(is_auth_error(errorf("x: %w", {other})));
  Error duration = backend_error({422, "SONG_DURATION_UNAVAILABLE", "", "m"});
  EXPECT_TRUE(is_song_limit_refusal(errorf("x: %w", {duration})));
  // The code is found although it stands in the first string and the second is empty. The
  // comparison is case-sensitive.
  EXPECT_TRUE(has_backend_code(duration, "SONG_DURATION_UNAVAILABLE"));
  EXPECT_FALSE(has_backend_code(duration, "song_duration_unavailable"));
  // A daily limit is a different kind of refusal from a limit on the song itself.
  EXPECT_FALSE(is_song_limit_refusal(backend_error({429, "", "DAILY_SONG_LIMIT", "m"})));
}

// A string comes back without quotes and other values as their JSON text. Null and a missing
// member both give an empty string, so callers can't tell them apart.
TEST(BackendError, RawStrings) {
  json j = json::parse(R"({"s":"text","n":5,"o":{"a":1},"z":null})");
  EXPECT_EQ(json_raw_string(&j["s"]), "text");
  EXPECT_EQ(json_raw_string(&j["n"]), "5");
  EXPECT_EQ(json_raw_string(&j["o"]), R"({"a":1})");
  EXPECT_EQ(json_raw_string(&j["z"]), "");
  EXPECT_EQ(json_raw_string(nullptr), "");
}

}  // namespace
}  // namespace tessaro::cloud
