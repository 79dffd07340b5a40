/*
 * Checks when a request is sent again, how long the waits are and what the caller gets at the end.
 * A local scripted server supplies the answers and counts the requests, while Hooks replaces
 * sleeping and logging so that minutes of backoff pass at once. The first tests drive the retry
 * loop directly; the RoundTrip tests go through tessaro_round_trip, which adds the backend's own
 * rules. The hooks are process-wide, so each test that sets one must clear it before it ends.
 */
#include "cloud/httpretry.h"

#include <gtest/gtest.h>

#include "cloud/backend_error.h"
#include "cloud/round_trip.h"
#include "script_server.h"

namespace tessaro::cloud {
namespace {

using namespace std::chrono_literals;
using httpretry::Duration;
using testing::Answer;

// Records every wait instead of sleeping, and every log line.
struct Hooks {
  std::vector<Duration> waits;
  std::vector<std::string> lines;
  // Both hooks capture this, so the object has to stay where it is and outlive every request made
  // while it is installed.
  Hooks() {
    httpretry::set_sleep_hook([this](const Ctx& ctx, Duration d) -> Result<> {
      // A canceled context ends the wait with its own error and nothing is recorded, as no wait
      // took place.
      if (ctx && ctx->done()) return fail(*ctx->err());
      waits.push_back(d);
      return {};
    });
    httpretry::set_log_hook([this](const std::string& l) { lines.push_back(l); });
  }
  ~Hooks() {
    httpretry::set_sleep_hook(nullptr);
    httpretry::set_log_hook(nullptr);
  }
  Duration total() const {
    Duration t{0};
    for (auto w : waits) t += w;
    return t;
  }
};

Result<HttpResponse> call(testing::ScriptServer& s, httpretry::Options opts) {
  return httpretry::do_request(Context::background(), {5s, false}, [&]() -> Result<HttpRequest> {
    HttpRequest r;
    r.url = s.url() + "/x";
    return r;
  }, opts);
}

// The one scripted 429 answers every request, so only the time budget can end the loop. The caller
// then gets that last 429 as a response, not as an error.
TEST(HttpRetry, DoublingBackoffUntilTheBudgetWithTheLastWaitCut) {
  Hooks h;
  testing::ScriptServer s;
  s.script({{429, "", {}}});
  httpretry::Options o;
  o.label = "transcription";
  auto r = call(s, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 429);
  // The doubling stops at 15 s instead of going on to 16. Jitter adds up to a quarter but never
  // passes the cap, so from the fifth wait on each is exactly 15 s.
  std::vector<double> bases = {1, 2, 4, 8, 15, 15, 15, 15, 15, 15, 15, 15};
  ASSERT_GE(h.waits.size(), 9u);
  // The last wait is left out because it is cut to fit the budget. With the largest jitter the
  // first four take 1.25 + 2.5 + 5 + 10 = 18.75 s and six of 15 s bring that to 108.75 s, leaving
  // 11.25 s for the last.
  for (size_t i = 0; i + 1 < h.waits.size(); ++i) {
    double w = std::chrono::duration<double>(h.waits[i]).count();
    EXPECT_GE(w, bases[i]) << i;
    EXPECT_LE(w, std::min(bases[i] * 1.25, 15.0)) << i;
  }
  EXPECT_EQ(h.total(), Duration(120s));
  // One request before the first wait and one after each wait.
  EXPECT_EQ(s.count(), static_cast<int>(h.waits.size()) + 1);
  EXPECT_EQ(h.lines[0], "[transcription] server busy (429), retrying in 2s");  // 1 s plus jitter, rounded up
}

// A usable value replaces the backoff and gets the same jitter, so 3 gives 3 to 3.75 s. Zero,
// negative, unreadable and past values fall back to the normal first wait of 1 to 1.25 s. A very
// long one is cut to 15 s, unless the options say to give up, in which case the 429 is returned
// without waiting.
TEST(HttpRetry, RetryAfterValues) {
  struct Case {
    std::string value;
    bool give_up;
    double min_wait, max_wait;  // first wait; -1: no wait at all
  } cases[] = {
      {"3", false, 3, 3.75},
      {"0", false, 1, 1.25},
      {"-5", false, 1, 1.25},
      {"soon", false, 1, 1.25},
      {"Sun, 06 Nov 1994 08:49:37 GMT", false, 1, 1.25},  // in the past
      {"100000", false, 15, 15},
      {"100000", true, -1, -1},
  };
  for (const auto& c : cases) {
    Hooks h;
    testing::ScriptServer s;
    s.script({{429, "", {{"Retry-After", c.value}}}, {200, "ok", {}}});
    httpretry::Options o;
    o.give_up_on_long_retry_after = c.give_up;
    auto r = call(s, o);
    ASSERT_TRUE(r);
    if (c.min_wait < 0) {
      EXPECT_EQ(r->status, 429) << c.value;
      EXPECT_TRUE(h.waits.empty());
      continue;
    }
    EXPECT_EQ(r->status, 200) << c.value;
    ASSERT_EQ(h.waits.size(), 1u) << c.value;
    double w = std::chrono::duration<double>(h.waits[0]).count();
    EXPECT_GE(w, c.min_wait) << c.value;
    EXPECT_LE(w, c.max_wait) << c.value;
  }
}

TEST(HttpRetry, ParseRetryAfterForms) {
  EXPECT_EQ(httpretry::parse_retry_after(" 7 "), Duration(7s));
  // The parser has its own limit of one day, and a number too large for an integer ends there too
  // instead of wrapping.
  EXPECT_EQ(httpretry::parse_retry_after("100000"), Duration(86400s));
  EXPECT_EQ(httpretry::parse_retry_after("99999999999999999999999"), Duration(86400s));
  EXPECT_EQ(httpretry::parse_retry_after(""), Duration(0));
  auto fixed = std::chrono::system_clock::time_point(std::chrono::seconds(784111777));  // 1994-11-06 08:49:37
  // With the clock 10 s before the date, all three HTTP date forms must give 10 s. An unknown
  // month gives 0, like an empty value.
  httpretry::set_now_hook([&] { return fixed - 10s; });
  EXPECT_EQ(httpretry::parse_retry_after("Sun, 06 Nov 1994 08:49:37 GMT"), Duration(10s));
  EXPECT_EQ(httpretry::parse_retry_after("Sunday, 06-Nov-94 08:49:37 GMT"), Duration(10s));
  EXPECT_EQ(httpretry::parse_retry_after("Sun Nov  6 08:49:37 1994"), Duration(10s));
  EXPECT_EQ(httpretry::parse_retry_after("Sun, 06 Foo 1994 08:49:37 GMT"), Duration(0));
  // The hook refers to a local variable, so it can't be left in place after the test.
  httpretry::set_now_hook(nullptr);
}

// 503 and 504 are retried only with retry_gateway_errors, and 500 not even then. A max_retries of
// 0 sets no limit: those cases still send a second request.
TEST(HttpRetry, WhichStatusesAreRetried) {
  struct Case {
    int status;
    bool gateway;
    int max_retries;
    int want_status, want_requests;
  } cases[] = {
      {503, false, 0, 503, 1}, {503, true, 0, 200, 2}, {500, true, 0, 500, 1},
      {504, true, 0, 200, 2},  {429, false, 1, 429, 2},
  };
  for (const auto& c : cases) {
    Hooks h;
    testing::ScriptServer s;
    // With one retry allowed the loop must stop at the second answer. The 200 behind it would show
    // up if it went on.
    if (c.max_retries == 1) s.script({{c.status, "", {}}, {c.status, "", {}}, {200, "", {}}});
    else s.script({{c.status, "", {}}, {200, "", {}}});
    httpretry::Options o;
    o.retry_gateway_errors = c.gateway;
    o.max_retries = c.max_retries;
    auto r = call(s, o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.want_status) << c.status;
    EXPECT_EQ(s.count(), c.want_requests) << c.status;
  }
}

// No Hooks here: the real wait has to be interrupted by the cancel from the other thread.
TEST(HttpRetry, CancelDuringAWaitEndsWithTheContextError) {
  testing::ScriptServer s;
  s.script({{429, "", {{"Retry-After", "30"}}}});
  auto ctx = Context::with_cancel(Context::background());
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    ctx->cancel();
  });
  auto r = httpretry::do_request(ctx, {5s, false}, [&]() -> Result<HttpRequest> {
    HttpRequest q;
    q.url = s.url();
    return q;
  }, {});
  // Joined before the checks, because a fatal one returns at once and destroying a thread that is
  // still joinable ends the process.
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "context canceled");
}

// A song that is too long stays too long, so this 429 is not treated as a busy server.
TEST(RoundTrip, SongLimitRefusalIsHandedBackAfterOneAttempt) {
  Hooks h;
  testing::ScriptServer s;
  s.script({{429, R"({"code":"SONG_TOO_LONG","message":"Too long"})", {}}});
  auto r = tessaro_round_trip(Context::background(), {5s, false}, "prepare", true, [&]() -> Result<HttpRequest> {
    HttpRequest q;
    q.url = s.url();
    return q;
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(s.count(), 1);
  EXPECT_TRUE(h.waits.empty());
}

TEST(RoundTrip, TransportFailuresAndRedirects) {
  auto refused = tessaro_round_trip(Context::background(), {5s, false}, "status", true, [] () -> Result<HttpRequest> {
    HttpRequest q;
    q.url = "http://127.0.0.1:1/api/protected/x";
    return q;
  });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("error making status request: Get \"http://127.0.0.1:1/api/protected/x\": "));
  EXPECT_TRUE(refused.error().text().ends_with(". Check your network connection."));
  // Only a request that may never have arrived is marked so a status poll may ask again.
  EXPECT_TRUE(refused.error().is<ConnectionError>());

  testing::ScriptServer s;
  // The target is on the same server, so following the redirect would raise the request count to
  // 2.
  s.script({{302, "", {{"Location", "/elsewhere"}}}});
  auto redirected = tessaro_round_trip(Context::background(), {5s, false}, "status", true, [&]() -> Result<HttpRequest> {
    HttpRequest q;
    q.url = s.url() + "/api/protected/transcribe/status";
    return q;
  });
  ASSERT_TRUE(redirected);
  EXPECT_EQ(redirected->status, 302);
  EXPECT_EQ(s.count(), 1);
}

}  // namespace
}  // namespace tessaro::cloud
