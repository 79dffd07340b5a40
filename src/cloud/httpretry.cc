/*
 * Repeats a request while the service answers that it is busy, waiting longer each time.
 * do_request builds each attempt anew, sends it through http_do and, for a retryable status,
 * derives the next wait from Retry-After or its own back-off, then cuts it to the delay cap and
 * the remaining budget. When retries run out, the last busy response is returned as a normal
 * result, so callers must still check its status. Sleep, log, clock and random generator live in
 * one process-wide object guarded by a mutex.
 */
#include "cloud/httpretry.h"

#include <curl/curl.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <random>

#include "base/text.h"

namespace tessaro::cloud::httpretry {

namespace {

// mu guards the random generator as well as the three hooks. An empty hook selects the real
// behavior.
struct Hooks {
  std::mutex mu;
  std::function<Result<>(const Ctx&, Duration)> sleep;
  std::function<void(const std::string&)> log;
  std::function<std::chrono::system_clock::time_point()> now;
  std::mt19937_64 rng{std::random_device{}()};
};

Hooks& hooks() {
  // Created on first use and never deleted, so it remains valid for code that runs during static
  // destruction.
  static Hooks* h = new Hooks();
  return *h;
}

bool retryable(const HttpResponse& r, bool gateway) {
  return r.status == 429 || (gateway && (r.status == 502 || r.status == 503 || r.status == 504));
}

}  // namespace

void set_sleep_hook(std::function<Result<>(const Ctx&, Duration)> fn) {
  std::lock_guard l(hooks().mu);
  hooks().sleep = std::move(fn);
}
void set_log_hook(std::function<void(const std::string&)> fn) {
  std::lock_guard l(hooks().mu);
  hooks().log = std::move(fn);
}
void set_now_hook(std::function<std::chrono::system_clock::time_point()> fn) {
  std::lock_guard l(hooks().mu);
  hooks().now = std::move(fn);
}

// The hook is copied under the lock and called after its release, so it may itself use functions
// that take the same mutex. now and sleep_ctx follow the same pattern.
void log_line(const std::string& line) {
  std::function<void(const std::string&)> fn;
  {
    std::lock_guard l(hooks().mu);
    fn = hooks().log;
  }
  if (fn) return fn(line);
  std::fprintf(stderr, "%s\n", line.c_str());
}

std::chrono::system_clock::time_point now() {
  std::function<std::chrono::system_clock::time_point()> fn;
  {
    std::lock_guard l(hooks().mu);
    fn = hooks().now;
  }
  return fn ? fn() : std::chrono::system_clock::now();
}

Result<> sleep_ctx(const Ctx& ctx, Duration d) {
  std::function<Result<>(const Ctx&, Duration)> fn;
  {
    std::lock_guard l(hooks().mu);
    fn = hooks().sleep;
  }
  if (fn) return fn(ctx, d);
  return sleep_for(ctx, d);
}

Duration jitter(Duration range) {
  long long r = std::max<long long>(1, range.count());
  std::lock_guard l(hooks().mu);
  return Duration(std::uniform_int_distribution<long long>(0, r - 1)(hooks().rng));
}

// The client's policy overwrites whatever time-out and redirect setting the request carried.
Result<HttpResponse> send(const Ctx& ctx, const Client& client, HttpRequest req) {
  req.timeout = client.timeout;
  req.follow_redirects = client.follow_redirects;
  return http_do(ctx, req);
}

std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view v) {
  // libcurl reads all three HTTP date forms (IMF-fixdate, RFC 850, asctime); -1 is its "no".
  const std::string text(v);
  const time_t t = curl_getdate(text.c_str(), nullptr);
  if (t == -1) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

Duration parse_retry_after(std::string_view value) {
  std::string_view v = trim(value);
  if (v.empty()) return Duration(0);
  long long secs = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), secs);
  // A number counts only if it fills the whole value: "120" gives 120 s, "100000" is cut to 86400
  // s and "-5" gives 0, while "12abc" goes on to the date parser.
  if (r.ec == std::errc() && r.ptr == v.data() + v.size()) {
    if (secs <= 0) return Duration(0);
    return std::chrono::seconds(std::min<long long>(secs, 86400));
  }
  // from_chars still moves past all the digits when the number doesn't fit, so a huge positive
  // value is recognized here and gets the one-day cap instead of being tried as a date.
  if (r.ec == std::errc::result_out_of_range && r.ptr == v.data() + v.size())
    return v.front() == '-' ? Duration(0) : Duration(std::chrono::seconds(86400));
  auto when = parse_http_date(v);
  if (!when) return Duration(0);
  auto left = *when - now();
  return left > Duration(0) ? std::chrono::duration_cast<Duration>(left) : Duration(0);
}

Result<HttpResponse> do_request(const Ctx& ctx, const Client& client,
                                const std::function<Result<HttpRequest>()>& new_request, const Options& opts) {
  int attempt = 0;
  Duration waited{0};
  Duration backoff = kFirstBackoff;
  const Duration cap = opts.max_delay > Duration(0) ? opts.max_delay : kDefaultMaxDelay;
  const Duration budget = opts.max_wait > Duration(0) ? opts.max_wait : kDefaultMaxWait;
  for (;;) {
    // Each attempt needs a fresh request because send consumes the previous one.
    auto req = new_request();
    if (!req) return fail(req.error());
    auto resp = send(ctx, client, std::move(*req));
    // Transport failures are returned at once; just a received status can lead to a retry.
    if (!resp) return fail(resp.error());
    if (!retryable(*resp, opts.retry_gateway_errors)) return resp;
    // With max_retries at 2, two waits are allowed and the third busy response is returned.
    if (opts.max_retries > 0 && attempt >= opts.max_retries) return resp;
    if (opts.stop && opts.stop(*resp)) return resp;
    Duration server = parse_retry_after(resp->header("retry-after"));
    if (opts.give_up_on_long_retry_after && server > cap) return resp;
    Duration base = server > Duration(0) ? server : backoff;
    // Jitter adds less than a quarter of the base. With the defaults and no Retry-After, the bases
    // run 1, 2, 4, 8 and then 15 s; at 15 s the cap absorbs the jitter. A Retry-After of 30 s is
    // also cut to 15 unless the option above gave up on it.
    Duration wait = std::min(base + jitter(base / 4), cap);
    // With 5 s of budget left, a 15 s wait becomes 5. The next round then has nothing left and
    // returns the response.
    wait = std::min(wait, budget - waited);
    if (wait <= Duration(0)) return resp;
    if (!opts.label.empty()) {
      // Rounds nanoseconds up to whole seconds, so 1.2 s is logged as 2.
      long long secs = (wait.count() + 999999999LL) / 1000000000LL;
      log_line(format("[%s] server busy (%d), retrying in %ds", {opts.label, resp->status, std::max(1LL, secs)}));
    }
    if (auto s = sleep_ctx(ctx, wait); !s) return fail(s.error());
    waited += wait;
    ++attempt;
    backoff = std::min(backoff * 2, cap);
  }
}

}  // namespace tessaro::cloud::httpretry
