/*
 * Obtains instrumental audio for chosen words from the cloud service and stores it as local files.
 * prepare_editor_instrumental sends the word ranges with "ensure", polls "status" until no word is
 * pending, asks for "pieces" and downloads each one within a shared byte budget. Each call passes
 * through retry_instrumental, which repeats request_instrumental while the service is busy.
 * Outcomes travel as short reason strings, where an empty one from a helper means success, and
 * callers branch on their exact text. The context bounds the waiting throughout.
 */
#include "cloud/instrumental.h"

#include <algorithm>
#include <limits>

#include "base/file.h"
#include "base/text.h"
#include "cloud/endpoints.h"
#include "cloud/instrumental_availability.h"

namespace tessaro::cloud {

namespace fs = std::filesystem;
using httpretry::Duration;

namespace {

// Used as body limits. An answer to request_instrumental that exceeds this one arrives truncated
// and is refused there without being decoded.
constexpr size_t kAnswerLimit = 1048576;
constexpr size_t kSmallAnswerLimit = 16384;
// The largest number of whole seconds that fits a signed 64-bit count of nanoseconds, the unit of
// Duration; one more would overflow the conversion.
constexpr long long kMaxRetryAfterSeconds = 9223372036LL;

std::string instrumental_base(const std::string& base_url) {
  return cloud_base_url_or_default(base_url) + "/api/protected/instrumental/";
}

// Letters, digits and "-_.~" pass through, a space becomes "+", and other bytes become two hex
// digits: "a b/c" gives "a+b%2Fc". The unsigned loop variable keeps bytes above 127 valid for
// isalnum and for the table index.
std::string query_escape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

// Missing or null keys leave the defaults in place, while a value of the wrong type throws inside
// and yields false. Fields read before that point stay filled, so after a failure a.error may
// still hold the service's error code, which callers use.
bool decode_instrumental_answer(std::string_view body, InstrumentalAnswer& a) {
  auto parsed = parse_json(body);
  if (!parsed) return false;
  try {
    const json& j = *parsed;
    if (!j.is_object()) return false;
    if (auto it = j.find("reason"); it != j.end() && !it->is_null()) a.reason = it->get<std::string>();
    if (auto it = j.find("error"); it != j.end() && !it->is_null()) a.error = it->get<std::string>();
    if (auto it = j.find("words"); it != j.end() && !it->is_null()) {
      for (const auto& w : *it) {
        std::string status;
        if (auto s = w.find("status"); s != w.end() && !s->is_null()) status = s->get<std::string>();
        // A word without a status adds an empty string, so the list keeps one entry per word and
        // its length can be compared with the number requested.
        a.word_status.push_back(status);
      }
    }
    if (auto it = j.find("pieces"); it != j.end() && !it->is_null()) {
      for (const auto& p : *it) {
        InstrumentalAnswer::Piece piece;
        auto num = [&](const char* k, double& out) {
          if (auto v = p.find(k); v != p.end() && !v->is_null()) out = v->get<double>();
        };
        num("pieceStart", piece.piece.piece_start);
        num("pieceEnd", piece.piece.piece_end);
        num("coreStart", piece.piece.core_start);
        num("coreEnd", piece.piece.core_end);
        if (auto v = p.find("file"); v != p.end() && !v->is_null()) piece.piece.file = v->get<std::string>();
        if (auto v = p.find("url"); v != p.end() && !v->is_null()) piece.url = v->get<std::string>();
        a.pieces.push_back(std::move(piece));
      }
    }
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

namespace {

// A piece URL may only be https with a host and without user information.
bool acceptable_piece_url(const std::string& url) {
  const auto colon = url.find("://");
  if (colon == std::string::npos || to_lower(url.substr(0, colon)) != "https") return false;
  const std::string rest = url.substr(colon + 3);
  // The authority ends at the first "/", "?" or "#", so an "@" later in the path doesn't count as
  // user information.
  const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string::npos) return false;
  std::string host = authority;
  if (!host.empty() && host.front() == '[') {
    // Brackets enclose an IPv6 host whose colons are not port separators: "[::1]:443" gives
    // "[::1]". Without a closing bracket, npos + 1 wraps to 0, the host comes out empty and the
    // URL is refused.
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return !host.empty() && host != "[]";
}

void report(const RemoteInstrumentalOptions& o, const std::string& stage, int current, int total) {
  for (const auto& p : o.progress)
    if (p) p(stage, current, total);
}

}  // namespace

// The service's error code is more specific than the status and is tried first: a 403 with
// "word-limit" gives "word-limit", not "not-eligible". An empty result means that neither is
// known, and the caller supplies its own reason.
std::string instrumental_api_reason(int status, const std::string& error) {
  if (error == "word-limit") return "word-limit";
  if (error == "source-too-large") return "source-too-large";
  if (error == "instrumental_disabled") return "disabled";
  if (error == "instrumental_cap_reached" || error == "instrumental_not_allowed") return "not-eligible";
  if (error == "instrumental_requires_upload") return "stale-upload";
  switch (status) {
    case 401:
    case 403:
      return "not-eligible";
    case 402:
      return "insufficient-credits";
    case 408:
    case 504:
      return "timeout";
    case 413:
      return "source-too-large";
    default:
      return "";
  }
}

// Sends the song again under the existing upload id and returns an empty string only for status
// 204. The size is checked first, so an oversized song is refused without being sent. Any other
// status is a failure: 413 gives "source-too-large", and an unmapped one, even 200, gives
// "stale-upload".
std::string refresh_instrumental_upload(const Ctx& ctx, const std::string& base_url, const std::string& api_key,
                                        const std::string& upload_id, const fs::path& song_path) {
  auto f = File::open(song_path, File::Mode::Read);
  if (!f) return "stale-upload";
  auto size = f->size();
  if (!size) return "stale-upload";
  if (*size > kInstrumentalUploadLimit) return "source-too-large";
  HttpRequest req;
  req.method = "PUT";
  req.url = instrumental_base(base_url) + "upload?uploadId=" + query_escape(upload_id);
  req.headers = {{"Content-Type", "application/octet-stream"}, {"X-API-Key", api_key}};
  req.body_file = song_path;
  req.body_limit = kSmallAnswerLimit;
  auto resp = httpretry::send(ctx, {std::chrono::seconds(120), false}, req);
  if (!resp) return instrumental_request_failure(resp.error(), "stale-upload");
  if (resp->status == 204) return "";
  InstrumentalAnswer a;
  decode_instrumental_answer(resp->body, a);
  const std::string reason = instrumental_api_reason(resp->status, a.error);
  return reason.empty() ? "stale-upload" : reason;
}

// Accepts digits or an HTTP date. A date in the past gives a negative duration, which
// retry_instrumental neutralizes by taking the larger of this and its own back-off.
Duration instrumental_retry_after(std::string_view value) {
  const std::string_view v = trim(value);
  if (!v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    long long secs = 0;
    for (char c : v) {
      // Stopping once the maximum is passed keeps secs below about 10^11, so the multiplication
      // can't overflow however many digits follow; the min below then applies the cap.
      if (secs > kMaxRetryAfterSeconds) break;
      secs = secs * 10 + (c - '0');
    }
    return std::chrono::seconds(std::min(secs, kMaxRetryAfterSeconds));
  }
  if (auto when = httpretry::parse_http_date(v))
    return std::chrono::duration_cast<Duration>(*when - httpretry::now());
  return Duration(0);
}

// True means that the caller may go on. The context is checked again after the sleep, because it
// may have ended although the sleep itself reported success.
bool wait_instrumental(const Ctx& ctx, Duration d) {
  auto r = httpretry::sleep_ctx(ctx, d);
  return r && !(ctx && ctx->done());
}

// Makes a single attempt and classifies it. "rate_limited" and "server_unavailable" are the two
// reasons that retry_instrumental repeats; the others are final. A reason inside a 200 answer
// stays in answer.reason and is left for the caller to judge.
InstrumentalReply request_instrumental(const Ctx& ctx, const httpretry::Client& client, const std::string& url,
                                       const std::string& api_key, size_t words, bool retry_5xx,
                                       const std::string& body) {
  InstrumentalReply out;
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}, {"X-API-Key", api_key}};
  req.body = body;
  req.body_limit = kAnswerLimit;
  auto resp = httpretry::send(ctx, client, req);
  if (!resp) {
    out.reason = instrumental_request_failure(resp.error(), "preparation_failed");
    return out;
  }
  // Checked before the body is decoded, since a busy reply need not carry JSON. Without retry_5xx,
  // a 503 falls through and ends as "preparation_failed" unless its error code is known.
  if (resp->status == 429 || (retry_5xx && resp->status >= 500 && resp->status <= 599)) {
    out.reason = resp->status == 429 ? "rate_limited" : "server_unavailable";
    out.server_wait = instrumental_retry_after(resp->header("retry-after"));
    return out;
  }
  const bool decoded = !resp->body_truncated && decode_instrumental_answer(resp->body, out.answer);
  if (resp->status != 200) {
    if (auto r = instrumental_api_reason(resp->status, out.answer.error); !r.empty()) {
      out.reason = r;
      return out;
    }
  }
  // The statuses are matched to words by count: for 3 requested words the answer must hold exactly
  // 3 statuses and at most 3 pieces.
  if (!decoded || resp->status != 200 || out.answer.word_status.size() != words || out.answer.pieces.size() > words) {
    out.reason = ctx && ctx->done() ? "timeout" : "preparation_failed";
    return out;
  }
  return out;
}

// There is no limit on attempts: the loop ends with a final reply or with the context.
InstrumentalReply retry_instrumental(const Ctx& ctx, const httpretry::Client& client, const std::string& url,
                                     const std::string& api_key, size_t words, bool retry_5xx, const std::string& body,
                                     Duration poll_delay) {
  Duration backoff = poll_delay;
  for (;;) {
    InstrumentalReply r = request_instrumental(ctx, client, url, api_key, words, retry_5xx, body);
    if (r.reason != "rate_limited" && r.reason != "server_unavailable") return r;
    // With a back-off of 2 s the jitter adds less than 1 s, giving 2 to 3 s, and a Retry-After of
    // 10 s wins over that. The server's wait isn't held to kInstrumentalMaxWait, which bounds just
    // the doubling below.
    const Duration wait = std::max(backoff + httpretry::jitter(std::max(backoff / 2, Duration(1))), r.server_wait);
    if (!wait_instrumental(ctx, wait)) return {"timeout", Duration(0), {}};
    backoff = std::min<Duration>(backoff * 2, kInstrumentalMaxWait);
  }
}

// Streams one piece into a new file in dir and returns its path and size. The limit is inclusive,
// and a limit of 0 is refused before a request is made.
Result<DownloadedPiece> download_instrumental(const Ctx& ctx, const httpretry::Client& client, const std::string& url,
                                              const fs::path& dir, uint64_t limit) {
  if (!acceptable_piece_url(url) || limit == 0) return fail("invalid instrumental download");
  // A piece may be close to 100 MB: it goes to its file as it arrives, never whole in memory.
  // The file is made once the status and declared length are known to be acceptable.
  std::optional<File> f;
  fs::path path;
  // Deletes the file on every return while path is set. The success path clears path to keep the
  // file.
  struct Remover {
    fs::path* path;
    ~Remover() {
      std::error_code ec;
      if (!path->empty()) fs::remove(*path, ec);
    }
  } remover{&path};
  const Error refused("instrumental download unavailable or too large");
  const Error invalid("invalid instrumental download size or stream");
  // A missing length is accepted because the sink counts the bytes anyway. A declared length above
  // the limit, or one that isn't a number, is refused before a file exists.
  auto acceptable = [&](const HttpResponse& r) {
    if (r.status != 200) return false;
    const std::string len = r.header("content-length");
    if (len.empty()) return true;
    try {
      return std::stoull(len) <= limit;
    } catch (const std::exception&) {
      return false;
    }
  };
  std::optional<Error> head_error;
  uint64_t n = 0;
  HttpRequest req;
  req.url = url;
  req.on_head = [&](const HttpResponse& r) -> Result<> {
    if (!acceptable(r)) {
      head_error = refused;
      return fail(refused);
    }
    auto made = File::create_temp(dir, "piece-*.wav");
    if (!made) {
      head_error = made.error();
      return fail(made.error());
    }
    path = made->path();
    f = std::move(*made);
    return {};
  };
  bool stream_failed = false;
  req.body_sink = [&](std::string_view data) -> Result<> {
    // Counting comes before writing, so the chunk that crosses the limit never reaches the file:
    // with a limit of 100, chunks of 60 and 50 fail at 110. The count is also needed because a
    // compressed body may grow beyond its declared length.
    n += data.size();
    if (n > limit || !f->write_all(data)) {
      stream_failed = true;
      return fail(invalid);
    }
    return {};
  };
  auto resp = httpretry::send(ctx, client, req);
  // http_do wraps a callback's error in its own text, so the original is returned from here.
  // stream_failed likewise lets a size or write failure pass the next check and end as invalid
  // below.
  if (head_error) return fail(*head_error);
  if (!resp && !stream_failed) return fail(resp.error());
  // on_head doesn't run for an empty body, so status and length are checked here for that case.
  if (resp && !acceptable(*resp)) return fail(refused);
  if (!f) {
    // An empty body: no byte ever came, so the file is made here, and refused as empty.
    auto made = File::create_temp(dir, "piece-*.wav");
    if (!made) return fail(made.error());
    path = made->path();
    return fail(invalid);
  }
  // The file is closed before its result is judged, since a failed close also makes the piece
  // invalid.
  const bool closed = f->close().has_value();
  if (stream_failed || !closed || n == 0 || n > limit) return fail(invalid);
  const fs::path done = path;
  path.clear();
  return DownloadedPiece{done, n};
}

PreparedInstrumental prepare_editor_instrumental(const Ctx& ctx, httpretry::Client client, const std::string& base_url,
                                                 const std::string& api_key, const std::string& upload_id,
                                                 const RemoteInstrumentalOptions& o) {
  PreparedInstrumental out;
  if (o.session_id.empty()) {
    out.reason = "session-unavailable";
    return out;
  }
  // acceptable_piece_url sees just the address in the answer; following a redirect would fetch
  // from one it never checked.
  client.follow_redirects = false;
  ordered_json ranges = ordered_json::array();
  for (const auto& w : o.words)
    if (w.action == effects::action::kInstrumental) ranges.push_back(ordered_json{{"start", w.start}, {"end", w.end}});
  // The number of words sent, and so the number of statuses that each answer must contain.
  const size_t n = ranges.size();
  if (n > kInstrumentalWordLimit) {
    out.reason = "word-limit";
    return out;
  }
  std::string body;
  // dump throws on strings that aren't valid UTF-8, which is reported as a reason instead of
  // escaping to the caller.
  try {
    ordered_json b;
    b["uploadId"] = upload_id;
    b["sessionId"] = o.session_id;
    b["words"] = std::move(ranges);
    body = b.dump();
  } catch (const json::exception&) {
    out.reason = "preparation_failed";
    return out;
  }
  const std::string prefix = instrumental_base(base_url) + "editor/";
  report(o, "instrumental_request", 0, 0);

  std::string call = "ensure";
  Duration wait = o.poll_delay;
  bool polled = false;
  auto refresh = o.refresh_upload;
  for (;;) {
    // Server errors are retried for "status" but not for "ensure", where they end the preparation.
    InstrumentalReply r = retry_instrumental(ctx, client, prefix + call, api_key, n, call == "status", body, o.poll_delay);
    if (r.reason == "stale-upload" && call == "ensure" && refresh) {
      const std::string why = refresh(ctx);
      if (!why.empty()) {
        out.reason = why;
        return out;
      }
      // Clearing the function allows one refresh. The loop then repeats "ensure" with the same
      // body, and a second "stale-upload" is final.
      refresh = nullptr;
      continue;
    }
    if (!r.reason.empty()) {
      // Once a poll has been scheduled, the service has already accepted the work, so a time-out
      // means that it is still pending, not that it failed.
      out.reason = polled && r.reason == "timeout" ? "instrumental_pending" : r.reason;
      return out;
    }
    const auto& st = r.answer.word_status;
    report(o, "instrumental_waiting", static_cast<int>(std::count(st.begin(), st.end(), "ready")),
           static_cast<int>(st.size()));
    // A "failed" word doesn't hold up the loop; it is reported after the downloads.
    if (std::find(st.begin(), st.end(), "pending") == st.end()) break;
    if (o.wait_until) {
      const Duration left = std::chrono::duration_cast<Duration>(*o.wait_until - httpretry::now());
      if (left <= Duration(0)) {
        out.reason = "instrumental_pending";
        return out;
      }
      // The last poll comes at the bound itself, so a piece ready by then is still taken.
      wait = std::min(wait, left);
    }
    if (!wait_instrumental(ctx, wait)) {
      out.reason = "instrumental_pending";
      return out;
    }
    call = "status";
    // From 2 s the waits grow to 4, 8 and so on up to the maximum. If wait_until is 3 s away, a
    // wait of 8 is cut to 3, and the poll after it is the last.
    wait = std::min<Duration>(wait * 2, kInstrumentalMaxWait);
    polled = true;
  }

  InstrumentalReply pieces = retry_instrumental(ctx, client, prefix + "pieces", api_key, n, true, body, o.poll_delay);
  if (!pieces.reason.empty()) {
    out.reason = pieces.reason;
    return out;
  }
  const auto& st = pieces.answer.word_status;
  if (std::find(st.begin(), st.end(), "pending") != st.end()) {
    out.reason = "instrumental_pending";
    return out;
  }
  if (pieces.answer.reason == "insufficient-credits") {
    out.reason = "insufficient-credits";
    return out;
  }
  // Each piece may use the smaller of its own limit and what is left: with a piece limit of 6 and
  // 10 left, a full first piece leaves 4 for the second. At 0, download_instrumental refuses the
  // remaining pieces.
  uint64_t budget = kInstrumentalTotalLimit;
  std::string failure;
  const int total = static_cast<int>(pieces.answer.pieces.size());
  for (int i = 0; i < total; ++i) {
    const auto& p = pieces.answer.pieces[static_cast<size_t>(i)];
    report(o, "instrumental_download", i + 1, total);
    auto d = download_instrumental(ctx, client, p.url, o.dir, std::min(kInstrumentalPieceLimit, budget));
    if (!d) {
      failure = ctx && ctx->done() ? "timeout" : "download_failed";
      // The loop goes on after a failure, so the result can hold usable pieces together with a
      // reason.
      continue;
    }
    InstrumentalPiece kept = p.piece;
    // Replaces the file name from the answer with the path of the downloaded copy.
    kept.file = d->file.string();
    out.pieces.push_back(std::move(kept));
    // The size never exceeds the limit passed in, which is at most budget, so this unsigned value
    // can't wrap.
    budget -= d->size;
  }
  // A download failure takes precedence over words that the service itself marked as failed.
  if (!failure.empty())
    out.reason = failure;
  else if (std::find(st.begin(), st.end(), "failed") != st.end())
    out.reason = "separation_failed";
  return out;
}

}  // namespace tessaro::cloud
