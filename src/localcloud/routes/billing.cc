// Billing as the interface reads it with the session token ("Bearer"): the subscription and
// plan, the usage history (the rows that started jobs record), and the user's API key.
#include <cctype>
#include <cmath>

#include "base/files.h"
#include "base/text.h"
#include "base/utc_time.h"
#include "localcloud/server/auth.h"
#include "localcloud/server/http_util.h"
#include "localcloud/server/service.h"
#include "localcloud/store/transaction.h"
#include "localcloud/store/pieces.h"
#include "localcloud/store/records.h"

namespace tessaro::localcloud {

namespace {

using Req = httplib::Request;
using Res = httplib::Response;

// Answers the interface's billing requests: the plan with what has been used of it, the usage
// history, and the API key. The handlers follow one path: check the Bearer token, forbid caching,
// read the store, and send JSON or a store error. The API key lives in two places, the store that
// decides whether it is live and the api-key file that holds its text. Showing the key needs both
// to agree, and regenerating it changes both within one transaction.
constexpr int64_t kDefaultUsageLimit = 50;
constexpr int64_t kMaxUsageLimit = 200;

// The date part fills indexes 0 to 9, so index 10 is the space that ISO 8601 writes as T.
std::string iso_time(int64_t t) {
  std::string d = utc_text(t, UtcForm::Spaced);  // "YYYY-MM-DD hh:mm:ss.000Z"
  d[10] = 'T';
  return d;
}

void no_store(Res& res) { res.set_header("Cache-Control", "no-store"); }

// The local user's key as the data folder keeps it for its owner, when it is still live.
std::string live_local_key(Service& s, const User& user) {
  // The text comes from the file and its validity from the store. A missing file, a failed lookup
  // and a revoked key all give an empty string, so a key that no longer works isn't shown.
  auto text = read_file(s.options().data_dir / "api-key");
  if (!text) return "";
  std::string key(trim(*text));
  auto live = key_is_live(s.store(), user.id, key);
  return live && *live ? key : "";
}

// An empty key turns into hasKey false with a null raw value, so the client need not treat an
// empty string as a special case.
json key_answer(const std::string& raw) {
  return {{"apiKey", {{"hasKey", !raw.empty()}, {"raw", raw.empty() ? json(nullptr) : json(raw)}}}};
}

}  // namespace

void add_billing_routes(Service& s) {
  auto secret_or = auth_secret(s.store());
  const std::string secret = secret_or ? *secret_or : std::string();

  s.route(Method::Get, "/api/billing/me", "billing-me", [&s, secret](const Req& req, Res& res) {
    auto user = authenticate_token(s, secret, req, res, TokenForm::Bearer);
    if (!user) return;
    no_store(res);
    auto plan = s.store().plan_of(*user);
    auto today = s.store().songs_on_day(user->id, utc_text(s.now(), UtcForm::Day));
    auto seconds = seconds_used(s.store(), user->id);
    auto pieces = instrumental_words_today(s.store(), user->id, s.now());
    // One failed read refuses the whole answer, so the interface doesn't show a zero where a
    // figure is unknown.
    if (!plan || !today || !seconds || !pieces)
      return refuse(res, 500, "internal", "STORE_ERROR", "The store could not be read.");
    // Minutes used are rounded to one decimal by counting tenths, each 6 seconds long: 100 seconds
    // is 16.67 tenths, rounded to 17, shown as 1.7. The plan's credits serve as both the credit
    // total and the minute limit.
    json subscription = {{"tier", plan->name},
                         {"status", user->disabled ? "disabled" : "active"},
                         {"creditsRemaining", user->credits},
                         {"creditsTotal", plan->credits},
                         {"dailySongsLimit", plan->daily_song_limit},
                         {"dailySongsUsed", *today},
                         {"maxSongMinutes", plan->max_song_minutes},
                         {"minutesUsed", std::round(*seconds / 6.0) / 10.0},
                         {"minutesLimit", plan->credits},
                         {"liveMinutesUsed", 0},
                         {"liveMinutesLimit", 0},
                         {"dailyInstrumentalLimit", plan->instrumental_allowance},
                         {"dailyInstrumentalUsed", *pieces}};
    json features = json::array({format("Songs up to %d minutes", {plan->max_song_minutes}),
                                 format("%d songs a day", {plan->daily_song_limit}),
                                 format("%d minutes of transcription", {plan->credits}),
                                 format("%d instrumental pieces a day", {plan->instrumental_allowance})});
    std::string name = plan->name;
    // An empty name has no first character to change. The cast is needed because toupper is
    // undefined for negative char values.
    if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    send_json(res, 200,
              {{"subscription", subscription},
               {"plan",
                {{"code", plan->name},
                 {"name", name},
                 {"features", features},
                 {"pricing", {{"currency", "USD"}, {"monthly", 0}, {"yearly", 0}}}}}});
  });

  s.route(Method::Get, "/api/billing/usage", "billing-usage", [&s, secret](const Req& req, Res& res) {
    auto user = authenticate_token(s, secret, req, res, TokenForm::Bearer);
    if (!user) return;
    no_store(res);
    auto limit = count_param(req, "limit", kDefaultUsageLimit);
    auto offset = count_param(req, "offset", 0);
    // A limit of 0 is refused here instead of being answered with an empty page.
    if (!limit || !offset || *limit < 1) {
      return refuse(res, 400, "bad_request", "INVALID_REQUEST", "limit and offset must be whole numbers, limit at least 1.");
    }
    // A limit above the maximum is lowered, not refused: asking for 500 reads at most 200 rows, so
    // a client should page by the number of items it received.
    auto rows = usage_page(s.store(), user->id, *offset, std::min(*limit, kMaxUsageLimit));
    // Counts the user's rows beyond this page too, so the client can tell whether more remain.
    auto total = count_usage(s.store(), user->id);
    if (!rows || !total) return refuse(res, 500, "internal", "STORE_ERROR", "The store could not be read.");
    json items = json::array();
    for (const auto& u : *rows) {
      items.push_back({{"id", std::to_string(u.id)},
                       {"date", iso_time(u.created_at)},
                       {"fileName", u.file_name},
                       {"duration", u.seconds},
                       {"creditsUsed", u.credits},
                       {"service", u.kind},
                       {"clientSource", u.client_source},
                       {"jobId", u.job_id},
                       {"cached", u.cached}});
    }
    send_json(res, 200, {{"items", items}, {"total", *total}, {"limit", *limit}, {"offset", *offset}});
  });

  s.route(Method::Get, "/api/billing/api-key", "api-key", [&s, secret](const Req& req, Res& res) {
    auto user = authenticate_token(s, secret, req, res, TokenForm::Bearer);
    if (!user) return;
    no_store(res);
    send_json(res, 200, key_answer(live_local_key(s, *user)));
  });

  s.route(Method::Post, "/api/billing/api-key/regenerate", "api-key", [&s, secret](const Req& req, Res& res) {
    auto user = authenticate_token(s, secret, req, res, TokenForm::Bearer);
    if (!user) return;
    no_store(res);
    // The new key replaces every earlier one, and DIR/api-key (what `tessaro-localcloud key`
    // prints) changes with it, so scripts and the interface never hold different keys.
    Transaction tx(s.store(), "api-key");
    if (!tx.begun()) return refuse(res, 500, "internal", "STORE_ERROR", tx.begun().error().text());
    // Created before the others are revoked, because revoke_other_keys needs the new key to know
    // which one to spare.
    auto key = s.store().create_key(user->id, s.now());
    if (!key) return refuse(res, 500, "internal", "STORE_ERROR", key.error().text());
    auto r = revoke_other_keys(s.store(), user->id, *key);
    // The file last: a failed write rolls the new key back and the old one stays good.
    if (r) r = replace_file(s.options().data_dir / "api-key", *key + "\n", 0600);
    // Each step runs only if the one before it succeeded, so r holds the first error. Returning
    // without a commit leaves the transaction to undo the new key and the revocations.
    if (r) r = tx.commit();
    if (!r) return refuse(res, 500, "internal", "STORE_ERROR", r.error().text());
    // The answer uses the key still in memory, so the client can show it without a second request.
    send_json(res, 200, key_answer(*key));
  });
}

}  // namespace tessaro::localcloud
