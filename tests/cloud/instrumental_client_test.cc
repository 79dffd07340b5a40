// The piece client's pure rules: reasons from answers, Retry-After, the word limit and the
// missing session that end a run before any request.
#include "cloud/instrumental.h"

#include <gtest/gtest.h>

#include <chrono>

#include "cloud/httpretry.h"

namespace tessaro::cloud {
namespace {

using namespace std::chrono_literals;

// The error name is tried before the status, which is why 403 gives three different reasons here.
// A name without a rule falls back to the status: 401 with "other" becomes "not-eligible".
TEST(InstrumentalClient, ApiReasonsByNameThenStatus) {
  struct Case {
    int status;
    const char* error;
    const char* want;
  } cases[] = {
      {400, "word-limit", "word-limit"},        {403, "source-too-large", "source-too-large"},
      {403, "instrumental_disabled", "disabled"}, {403, "instrumental_cap_reached", "not-eligible"},
      {403, "instrumental_not_allowed", "not-eligible"}, {409, "instrumental_requires_upload", "stale-upload"},
      {401, "other", "not-eligible"},           {403, "", "not-eligible"},
      {402, "", "insufficient-credits"},        {408, "", "timeout"},
      {504, "", "timeout"},                     {413, "", "source-too-large"},
      {500, "", ""},                            {409, "unknown", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(instrumental_api_reason(c.status, c.error), c.want) << c.status << c.error;
}

TEST(InstrumentalClient, RetryAfterSecondsAndDates) {
  EXPECT_EQ(instrumental_retry_after(" 30 "), std::chrono::nanoseconds(30s));
  EXPECT_EQ(instrumental_retry_after("0"), std::chrono::nanoseconds(0));
  EXPECT_EQ(instrumental_retry_after("200000"), std::chrono::nanoseconds(200000s)) << "no one-day cap";
  // A digit string too large for any integer type saturates instead of overflowing. 9223372036 is
  // the most whole seconds that a signed 64-bit nanosecond count can hold.
  EXPECT_EQ(instrumental_retry_after("99999999999999999999999"), std::chrono::nanoseconds(9223372036s));
  EXPECT_EQ(instrumental_retry_after("-5"), std::chrono::nanoseconds(0));
  EXPECT_EQ(instrumental_retry_after("soon"), std::chrono::nanoseconds(0));
  const auto now = std::chrono::system_clock::from_time_t(1700000000);
  // Pins the clock, since a date is turned into a wait by subtracting the current time. The fixed
  // time is 22:13:20 GMT, so 22:13:50 is 30 s ahead and 22:13:00 is 20 s ago. A past date stays
  // negative, whereas the plain number "-5" becomes 0.
  httpretry::set_now_hook([&] { return now; });
  EXPECT_EQ(instrumental_retry_after("Tue, 14 Nov 2023 22:13:50 GMT"), std::chrono::nanoseconds(30s));
  EXPECT_LT(instrumental_retry_after("Tue, 14 Nov 2023 22:13:00 GMT").count(), 0) << "a past date";
  // The hook refers to the local variable above, so it must be removed before the test returns.
  httpretry::set_now_hook(nullptr);
}

TEST(InstrumentalClient, RunsThatEndBeforeAnyRequest) {
  RemoteInstrumentalOptions o;
  std::vector<std::string> stages;
  o.progress = {[&](const std::string& s, int, int) { stages.push_back(s); }};
  // An address nothing answers at: any request would fail as "preparation_failed".
  const std::string nowhere = "https://127.0.0.1:9";
  EXPECT_EQ(prepare_editor_instrumental(Context::background(), {1s, false}, nowhere, "k", "u", o).reason,
            "session-unavailable");
  o.session_id = "s";
  // 201 instrumental words are one over the limit. The mute word added next does not count: after
  // one erase the list still holds 201 entries, yet the run gets past the limit.
  for (int i = 0; i < 201; ++i) o.words.push_back({double(i), i + 0.5, "instrumental"});
  o.words.push_back({300, 301, "mute"});
  EXPECT_EQ(prepare_editor_instrumental(Context::background(), {1s, false}, nowhere, "k", "u", o).reason, "word-limit");
  // No stage was reported, so both refusals came before the request stage began.
  EXPECT_TRUE(stages.empty());
  o.words.erase(o.words.begin());  // 200 are sent
  EXPECT_EQ(prepare_editor_instrumental(Context::background(), {1s, false}, nowhere, "k", "u", o).reason,
            "preparation_failed");
  EXPECT_EQ(stages, std::vector<std::string>{"instrumental_request"});
}

}  // namespace
}  // namespace tessaro::cloud
