#pragma once
// Retrying a throttled or briefly unavailable service: 429 (and, when asked, 502/503/504) is
// retried with a doubling back-off plus jitter, a server's Retry-After wins, and one call's
// waits never add up to more than its budget. The clock, the sleep and the log sink are
// process-wide hooks so tests can run the arithmetic without waiting.
#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "cloud/http_client.h"

namespace tessaro::cloud::httpretry {

using Duration = std::chrono::nanoseconds;

inline constexpr Duration kFirstBackoff = std::chrono::seconds(1);
inline constexpr Duration kDefaultMaxDelay = std::chrono::seconds(15);
inline constexpr Duration kDefaultMaxWait = std::chrono::seconds(120);

struct Options {
  std::string label;                // log tag; empty: no log line
  bool retry_gateway_errors = false;
  int max_retries = 0;              // 0: only the wait budget limits retries
  Duration max_delay{0};            // 0: 15 s
  Duration max_wait{0};             // 0: 120 s
  bool give_up_on_long_retry_after = false;
  std::function<bool(const HttpResponse&)> stop;
};

// How each attempt is sent (the "client"): time-out and redirect policy.
struct Client {
  std::chrono::milliseconds timeout{0};
  bool follow_redirects = false;
};

Result<HttpResponse> send(const Ctx& ctx, const Client& client, HttpRequest req);

Result<HttpResponse> do_request(const Ctx& ctx, const Client& client,
                                const std::function<Result<HttpRequest>()>& new_request, const Options& opts);

// Seconds (capped at one day) or an HTTP date; 0 for none, past dates and garbage.
Duration parse_retry_after(std::string_view value);
// The three HTTP date forms; nullopt when none parses.
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view value);

// Waits or returns the context's error.
Result<> sleep_ctx(const Ctx& ctx, Duration d);

// Hooks (set once at start; tests replace them).
void set_sleep_hook(std::function<Result<>(const Ctx&, Duration)> fn);
void set_log_hook(std::function<void(const std::string&)> fn);
void set_now_hook(std::function<std::chrono::system_clock::time_point()> fn);
void log_line(const std::string& line);
std::chrono::system_clock::time_point now();
// Uniform in [0, range) (range at least 1 ns), thread-safe.
Duration jitter(Duration range);

}  // namespace tessaro::cloud::httpretry
