/*
 * Works out how many minutes a song may last and refuses a longer one locally with a backend
 * error. The resolver tries the context and the environment before the process-wide cache, and
 * asks the service only when these give nothing. In the parsing and fetching steps 0 stands for no
 * usable limit, which the resolver passes over or turns into the fall-back.
 */
#include "cloud/song_limits.h"

#include <charconv>
#include <cmath>
#include <map>
#include <mutex>

#include "base/json.h"
#include "base/text.h"
#include "cloud/backend_error.h"
#include "cloud/endpoints.h"
#include "cloud/httpretry.h"
#include "platform/env.h"

namespace tessaro::cloud {

namespace {
struct LimitCache {
  std::mutex mu;
  std::map<std::string, int> minutes;
};
// Allocated on first use and not destroyed, so a thread still running at exit can use the map and
// its mutex.
LimitCache& cache() {
  static LimitCache* c = new LimitCache();
  return *c;
}
}  // namespace

Ctx with_max_song_minutes(const Ctx& ctx, int minutes) {
  return minutes > 0 ? Context::with_value(ctx, kMaxSongMinutesKey, minutes) : ctx;
}

Ctx with_desktop_transcription(const Ctx& ctx) { return Context::with_value(ctx, kDesktopTranscriptionKey, true); }

int parse_max_song_minutes(std::string_view text) {
  std::string_view t = trim(text);
  long long v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole trimmed text must be a number: " 12 " gives 12, while "12m", "+12" and a value too
  // big for long long give 0.
  if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size()) return 0;
  return v >= 1 && v <= 1440 ? static_cast<int>(v) : 0;
}

int fetch_max_song_minutes(const Ctx& ctx, const std::string& base_url, const std::string& api_key) {
  HttpRequest req;
  req.url = trim_trailing_slashes(base_url) + "/api/protected/limits";
  req.headers = {{"X-API-Key", api_key}};
  // Read whole: an answer with more members than this one reads is still a good answer, and a
  // cut one would put the fall-back in the cache for the rest of the session. The cap only
  // keeps a runaway body out of memory.
  req.body_limit = size_t{1} << 20;
  auto resp = httpretry::send(ctx, {std::chrono::seconds(8), false}, req);
  if (!resp || resp->status != 200) return 0;
  return parse_limits_answer(resp->body);
}

int parse_limits_answer(std::string_view body) {
  auto doc = parse_json(body);
  if (!doc || !doc->is_object()) return 0;
  auto it = doc->find("maxSongMinutes");
  if (it == doc->end() || !it->is_number()) return 0;
  double v = it->get<double>();
  // Checked before the cast, so the value fits an int; 7.9 becomes 7, while 0.5 is refused.
  if (!(v >= 1 && v <= 1440)) return 0;
  return static_cast<int>(std::floor(v));
}

int resolve_max_song_minutes(const Ctx& ctx, const std::string& base_url, const std::string& api_key) {
  if (ctx)
    if (const int* per_call = ctx->value<int>(kMaxSongMinutesKey); per_call && *per_call > 0) return *per_call;
  if (int env = parse_max_song_minutes(platform::getenv_opt("TESSARO_MAX_SONG_MINUTES").value_or("")); env > 0)
    return env;
  std::string base = cloud_base_url_or_default(base_url);
  // The NUL byte keeps the two parts apart: without it, base "ab" with key "c" and base "a" with
  // key "bc" would share an entry.
  std::string key = base + std::string(1, '\0') + api_key;
  {
    std::lock_guard lock(cache().mu);
    if (auto it = cache().minutes.find(key); it != cache().minutes.end()) return it->second;
  }
  // The lock is not held here, so a slow service does not block other callers. Two that miss
  // together both ask, and the later answer is the one kept.
  int minutes = fetch_max_song_minutes(ctx, base, api_key);
  if (minutes <= 0) minutes = kFallbackSongMinutes;
  // The fall-back is cached too, but not once the context has ended: a cancelled request says
  // nothing about the plan and would fix 8 minutes for later calls.
  if (!(ctx && ctx->done())) {
    std::lock_guard lock(cache().mu);
    cache().minutes[key] = minutes;
  }
  return minutes;
}

std::string format_song_duration(double seconds) {
  // Rounds to the nearest second before splitting, so 59.6 reads "1:00" and not "0:60".
  long long total = static_cast<long long>(seconds + 0.5);
  if (total < 3600) return format("%d:%02d", {total / 60, total % 60});
  return format("%d:%02d:%02d", {total / 3600, (total % 3600) / 60, total % 60});
}

std::string song_too_long_message(int limit_minutes, double duration_seconds) {
  return format("Too long: %s is over your plan's %d-minute song limit. DJ mixes and podcasts are a planned feature.",
                {format_song_duration(duration_seconds), limit_minutes});
}

Result<> check_song_length(int limit_minutes, double duration_seconds) {
  // An unknown duration or limit passes. Five seconds of grace are allowed: with 8 minutes, 485
  // seconds pass and 485.1 are refused.
  if (duration_seconds <= 0 || limit_minutes <= 0 || duration_seconds <= limit_minutes * 60.0 + 5) return {};
  return fail(backend_error({422, "SONG_TOO_LONG", "SONG_TOO_LONG", song_too_long_message(limit_minutes, duration_seconds)}));
}

Result<double> probe_audio_duration(const proc::ToolRunner& tools, const std::filesystem::path& path) {
  auto r = tools.run_with_fallback(Context::background(), "ffprobe",
                                   {"-v", "quiet", "-print_format", "json", "-show_format", proc::tool_file_arg(path)});
  if (!r.ok()) return fail(format("error probing audio duration: %v\nffprobe output: %s", {*r.error, r.err_text}));
  auto doc = parse_json(r.out);
  if (!doc) return fail(format("error parsing ffprobe output: %v", {doc.error()}));
  std::string text;
  // ffprobe writes the duration as a JSON string such as "205.5"; any other type counts as not
  // reported.
  if (doc->is_object() && doc->contains("format") && (*doc)["format"].is_object() &&
      (*doc)["format"].contains("duration") && (*doc)["format"]["duration"].is_string())
    text = (*doc)["format"]["duration"].get<std::string>();
  if (text.empty()) return fail(format("ffprobe did not report a duration for %s", {path.string()}));
  double v = 0;
  auto p = std::from_chars(text.data(), text.data() + text.size(), v);
  if (p.ec != std::errc() || p.ptr != text.data() + text.size())
    return fail(format("error parsing duration %q: %v", {text, Error("strconv.ParseFloat: parsing " + quote(text) + ": invalid syntax")}));
  return v;
}

}  // namespace tessaro::cloud
