#include "cloud/httpretry.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <random>

#include "base/text.h"

namespace tessaro::cloud::httpretry {

namespace {

struct Hooks {
  std::mutex mu;
  std::function<Result<>(const Ctx&, Duration)> sleep;
  std::function<void(const std::string&)> log;
  std::function<std::chrono::system_clock::time_point()> now;
  std::mt19937_64 rng{std::random_device{}()};
};

Hooks& hooks() {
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

Result<HttpResponse> send(const Ctx& ctx, const Client& client, HttpRequest req) {
  req.timeout = client.timeout;
  req.follow_redirects = client.follow_redirects;
  return http_do(ctx, req);
}

namespace {

int month_index(std::string_view m) {
  static const char* names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i)
    if (m == names[i]) return i + 1;
  return 0;
}

// Days since 1970-01-01 of a civil date.
long long days_from_civil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

bool number(std::string_view s, int& out) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  std::from_chars(s.data(), s.data() + s.size(), out);
  return true;
}

bool clock(std::string_view s, int& h, int& m, int& sec) {
  return s.size() == 8 && s[2] == ':' && s[5] == ':' && number(s.substr(0, 2), h) && number(s.substr(3, 2), m) &&
         number(s.substr(6, 2), sec) && h < 24 && m < 60 && sec < 61;
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::optional<std::chrono::system_clock::time_point> make_time(int y, int mon, int d, int h, int m, int s) {
  if (mon == 0 || d < 1 || d > 31) return std::nullopt;
  long long days = days_from_civil(y, static_cast<unsigned>(mon), static_cast<unsigned>(d));
  return std::chrono::system_clock::time_point(std::chrono::seconds(days * 86400LL + h * 3600LL + m * 60LL + s));
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view v) {
  auto f = fields(v);
  int y, d, h, m, s;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (f.size() == 6 && f[0].size() == 4 && f[0].back() == ',' && f[5] == "GMT" && f[1].size() == 2 &&
      number(f[1], d) && f[3].size() == 4 && number(f[3], y) && clock(f[4], h, m, s))
    return make_time(y, month_index(f[2]), d, h, m, s);
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  if (f.size() == 4 && f[0].back() == ',' && f[3] == "GMT" && f[1].size() == 9 && f[1][2] == '-' && f[1][6] == '-' &&
      number(f[1].substr(0, 2), d) && number(f[1].substr(7, 2), y) && clock(f[2], h, m, s)) {
    y += y < 69 ? 2000 : 1900;
    return make_time(y, month_index(f[1].substr(3, 3)), d, h, m, s);
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  if (f.size() == 5 && f[0].size() == 3 && number(f[2], d) && f[2].size() <= 2 && clock(f[3], h, m, s) &&
      f[4].size() == 4 && number(f[4], y))
    return make_time(y, month_index(f[1]), d, h, m, s);
  return std::nullopt;
}

Duration parse_retry_after(std::string_view value) {
  std::string_view v = trim(value);
  if (v.empty()) return Duration(0);
  long long secs = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), secs);
  if (r.ec == std::errc() && r.ptr == v.data() + v.size()) {
    if (secs <= 0) return Duration(0);
    return std::chrono::seconds(std::min<long long>(secs, 86400));
  }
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
    auto req = new_request();
    if (!req) return fail(req.error());
    auto resp = send(ctx, client, std::move(*req));
    if (!resp) return fail(resp.error());
    if (!retryable(*resp, opts.retry_gateway_errors)) return resp;
    if (opts.max_retries > 0 && attempt >= opts.max_retries) return resp;
    if (opts.stop && opts.stop(*resp)) return resp;
    Duration server = parse_retry_after(resp->header("retry-after"));
    if (opts.give_up_on_long_retry_after && server > cap) return resp;
    Duration base = server > Duration(0) ? server : backoff;
    Duration wait = std::min(base + jitter(base / 4), cap);
    wait = std::min(wait, budget - waited);
    if (wait <= Duration(0)) return resp;
    if (!opts.label.empty()) {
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
