// The control API: loopback only, behind the per-start admin token. Tests script faults and
// set state here; later endpoint families add their own fault kinds to the same table.

#include "base/crypto.h"
#include "base/text.h"
#include "localcloud/server/http_util.h"
#include "localcloud/server/service.h"

namespace tessaro::localcloud {

namespace {

using Req = httplib::Request;
using Res = httplib::Response;

// The address is tested before the token, so a caller from elsewhere gets 403 whatever it sends,
// and only a loopback caller can see the 401. On false the refusal is already written to res, so
// the caller must return without touching it.
bool admitted(Service& s, const Req& req, Res& res) {
  if (req.remote_addr != "127.0.0.1" && req.remote_addr != "::1") {
    refuse(res, 403, "forbidden", "NOT_LOOPBACK", "The control API answers loopback callers only.");
    return false;
  }
  const std::string token = req.get_header_value("X-Admin-Token");
  const std::string& want = s.admin_token();
  if (!constant_time_equal(token, want)) {
    refuse(res, 401, "unauthorized", "INVALID_ADMIN_TOKEN", "The X-Admin-Token header is missing or wrong.");
    return false;
  }
  return true;
}

// Wraps a control handler with the admission check and a JSON body when it wants one.
template <class F>
Service::Handler control(Service& s, bool with_body, F fn) {
  // The returned handler runs later, once per request. It holds fn by copy but s by reference, so
  // the service must outlive its routes. Admission comes before parsing, so a refused caller never
  // reaches json_body or fn.
  return [&s, with_body, fn](const Req& req, Res& res) {
    if (!admitted(s, req, res)) return;
    // An empty body, or a route with with_body false, reaches fn as an empty object. A POST whose
    // members are all optional, such as /control/capacity, then runs on its defaults and reports
    // the current state.
    json body = json::object();
    if (with_body && !req.body.empty()) {
      auto b = json_body(req, res);
      if (!b) return;
      body = std::move(*b);
    }
    fn(req, res, body);
  };
}

void bad(Res& res, const std::string& message) { refuse(res, 400, "bad_request", "INVALID_REQUEST", message); }

// Reads an optional integer member. An absent key returns true and leaves out alone, so the caller
// must preset out with the value to keep. A false return means the 400 is already in res; callers
// chain the calls with || and return at the first failure, so only one refusal is written.
bool int_member(const json& b, const char* key, int64_t& out, Res& res) {
  if (!b.contains(key)) return true;
  // The JSON parser keeps integers and floating-point numbers apart: 5 passes, while 5.0, "5" and
  // null are refused.
  if (!b[key].is_number_integer()) {
    bad(res, std::string("\"") + key + "\" must be an integer.");
    return false;
  }
  out = b[key].get<int64_t>();
  return true;
}

json job_json(const Job& j) {
  return {{"jobId", j.id},          {"uploadId", j.upload_id},       {"fileHash", j.file_hash},
          {"clientSource", j.client_source}, {"modelId", j.model_id}, {"languageCode", j.language_code},
          {"status", j.status},     {"cached", j.cached},            {"durationSeconds", j.duration_seconds},
          {"errorCode", j.error_code}};
}

}  // namespace

void add_control_routes(Service& s) {
  s.route(Method::Get, "/control/health", "", control(s, false, [](const Req&, Res& res, const json&) {
            send_json(res, 200, {{"ok", true}});
          }));

  s.route(Method::Post, "/control/faults", "", control(s, true, [&s](const Req&, Res& res, const json& b) {
            // A single rule may be sent bare: a body without "faults" becomes a list of one, so
            // the loop below handles both forms.
            json list = b.contains("faults") ? b["faults"] : json::array({b});
            if (!list.is_array()) return bad(res, "\"faults\" must be a list.");
            // Every rule is decoded before the first one is added. If the third of three is bad,
            // the 400 leaves the fault table as it was.
            std::vector<FaultRule> rules;
            for (const auto& item : list) {
              auto r = decode_fault(item);
              if (!r) return bad(res, r.error().text());
              rules.push_back(std::move(*r));
            }
            for (auto& r : rules) s.faults().add(std::move(r));
            send_json(res, 200, {{"faults", s.faults().list()}});
          }));
  s.route(Method::Get, "/control/faults", "", control(s, false, [&s](const Req&, Res& res, const json&) {
            send_json(res, 200, {{"faults", s.faults().list()}});
          }));
  s.route(Method::Delete, "/control/faults", "", control(s, false, [&s](const Req&, Res& res, const json&) {
            s.faults().clear();
            send_json(res, 200, {{"faults", json::array()}});
          }));

  s.route(Method::Post, "/control/capacity", "", control(s, true, [&s](const Req&, Res& res, const json& b) {
            // Capacity starts from the current value, so leaving it out keeps it. Both members are
            // checked before either takes effect: {"queuePrepares": 2} keeps the capacity and adds
            // one rule with count 2, while a negative capacity changes nothing.
            int64_t queue = 0, capacity = s.capacity();
            if (!int_member(b, "queuePrepares", queue, res) || !int_member(b, "capacity", capacity, res)) return;
            if (capacity < 0) return bad(res, "\"capacity\" must not be negative.");
            s.set_capacity(static_cast<int>(capacity));
            // Zero, the default, adds no rule, and neither does a negative number. Rules already
            // in the table stay there; DELETE /control/faults clears them.
            if (queue > 0) {
              FaultRule r;
              r.endpoint = "prepare";
              r.kind = "queue";
              r.count = static_cast<int>(queue);
              // This rule does not pass through decode_fault, so its params are filled in by hand
              // and must name the same endpoint and kind as the fields above.
              r.params = {{"endpoint", "prepare"}, {"kind", "queue"}};
              s.faults().add(std::move(r));
            }
            // The capacity is read back from the service, while "queuePrepares" repeats the number
            // asked for in this call, not a total over earlier calls.
            send_json(res, 200, {{"capacity", s.capacity()}, {"queuePrepares", queue}});
          }));

  s.route(Method::Post, "/control/lyrics", "", control(s, true, [&s](const Req&, Res& res, const json& b) {
            if (!b.contains("fileHash") || !b["fileHash"].is_string() || !b.contains("text") || !b["text"].is_string()) {
              return bad(res, "\"fileHash\" and \"text\" are required.");
            }
            // Upper and lower case spell the same digest, so the hash is lowered before it becomes
            // the key of the stored lyrics. The answer carries this lowered form.
            std::string hash = to_lower(b["fileHash"].get<std::string>());
            // A SHA-256 is 32 bytes and each takes two hexadecimal digits, hence 64 characters.
            if (hash.size() != 64) return bad(res, "\"fileHash\" must be a SHA-256 in hexadecimal.");
            if (auto r = s.store().set_lyrics(hash, b["text"].get<std::string>(), s.now()); !r) {
              return refuse(res, 500, "internal", "STORE_ERROR", r.error().text());
            }
            send_json(res, 200, {{"fileHash", hash}});
          }));

  s.route(Method::Post, "/control/plan", "", control(s, true, [&s](const Req&, Res& res, const json& b) {
            auto user = s.store().local_user();
            if (!user) return refuse(res, 500, "internal", "STORE_ERROR", user.error().text());
            auto plan = s.store().plan_of(*user);
            if (!plan) return refuse(res, 500, "internal", "STORE_ERROR", plan.error().text());
            // The stored plan supplies the defaults, so a body with only "credits" changes that
            // one number. The values go through 64-bit locals because int_member writes an
            // int64_t, and the plan is not altered until all four have been read.
            int64_t minutes = plan->max_song_minutes, credits = plan->credits, daily = plan->daily_song_limit,
                    instrumental = plan->instrumental_allowance;
            if (!int_member(b, "maxSongMinutes", minutes, res) || !int_member(b, "credits", credits, res) ||
                !int_member(b, "dailySongLimit", daily, res) || !int_member(b, "instrumentalAllowance", instrumental, res)) {
              return;
            }
            plan->max_song_minutes = static_cast<int>(minutes);
            plan->credits = credits;
            plan->daily_song_limit = static_cast<int>(daily);
            plan->instrumental_allowance = static_cast<int>(instrumental);
            // The whole plan is written back, including fields this route does not offer, which is
            // why it had to be loaded first.
            if (auto r = s.store().update_plan(*plan); !r) return refuse(res, 500, "internal", "STORE_ERROR", r.error().text());
            send_json(res, 200,
                      {{"maxSongMinutes", plan->max_song_minutes}, {"credits", plan->credits},
                       {"dailySongLimit", plan->daily_song_limit}, {"instrumentalAllowance", plan->instrumental_allowance}});
          }));

  s.route(Method::Post, "/control/user", "", control(s, true, [&s](const Req&, Res& res, const json& b) {
            auto user = s.store().local_user();
            if (!user) return refuse(res, 500, "internal", "STORE_ERROR", user.error().text());
            // Starting from the stored credits lets a body that only sets "disabled" write the
            // same balance back.
            int64_t credits = user->credits;
            if (!int_member(b, "credits", credits, res)) return;
            if (auto r = s.store().set_user_credits(user->id, credits); !r) {
              return refuse(res, 500, "internal", "STORE_ERROR", r.error().text());
            }
            // The flag has no default to fall back on: when the member is absent,
            // set_user_disabled is not called and the user's state stays.
            if (b.contains("disabled")) {
              if (!b["disabled"].is_boolean()) return bad(res, "\"disabled\" must be true or false.");
              if (auto r = s.store().set_user_disabled(user->id, b["disabled"].get<bool>()); !r) {
                return refuse(res, 500, "internal", "STORE_ERROR", r.error().text());
              }
            }
            send_json(res, 200, {{"credits", credits}});
          }));

  s.route(Method::Post, "/control/clock", "", control(s, true, [&s](const Req&, Res& res, const json& b) {
            int64_t offset = s.clock_offset(), advance = 0;
            if (!int_member(b, "offsetSeconds", offset, res) || !int_member(b, "advanceSeconds", advance, res)) return;
            // The advance is added to the given offset, or to the current one when none is given.
            // With an offset of 100, {"advanceSeconds": 60} gives 160, and {"offsetSeconds": 0,
            // "advanceSeconds": 60} gives 60. Repeating an advance moves the clock again;
            // repeating an offset alone does not.
            s.set_clock_offset(offset + advance);
            send_json(res, 200, {{"now", s.now()}, {"offsetSeconds", s.clock_offset()}});
          }));
  s.route(Method::Get, "/control/clock", "", control(s, false, [&s](const Req&, Res& res, const json&) {
            send_json(res, 200, {{"now", s.now()}, {"offsetSeconds", s.clock_offset()}});
          }));

  s.route(Method::Post, "/control/keys", "", control(s, true, [&s](const Req&, Res& res, const json&) {
            auto user = s.store().local_user();
            if (!user) return refuse(res, 500, "internal", "STORE_ERROR", user.error().text());
            auto key = s.store().create_key(user->id, s.now());
            if (!key) return refuse(res, 500, "internal", "STORE_ERROR", key.error().text());
            send_json(res, 200, {{"key", *key}});
          }));
  s.route(Method::Post, "/control/keys/revoke", "", control(s, true, [&s](const Req&, Res& res, const json& b) {
            if (!b.contains("key") || !b["key"].is_string()) return bad(res, "\"key\" is required.");
            auto done = s.store().revoke_key(b["key"].get<std::string>());
            // Only a failing store is an error here. The outcome of the revocation itself travels
            // in "revoked" with status 200.
            if (!done) return refuse(res, 500, "internal", "STORE_ERROR", done.error().text());
            send_json(res, 200, {{"revoked", *done}});
          }));

  s.route(Method::Get, R"(/control/jobs/([A-Za-z0-9_]+))", "", control(s, false, [&s](const Req& req, Res& res, const json&) {
            // The result has two layers: the outer one fails when the store could not be read
            // (500), the inner one is empty when the store was read but has no such job (404).
            // Both must be tested before **j.
            auto j = s.store().find_job(req.matches[1]);
            if (!j) return refuse(res, 500, "internal", "STORE_ERROR", j.error().text());
            if (!*j) return refuse(res, 404, "not_found", "JOB_NOT_FOUND", "No job has that id.");
            send_json(res, 200, job_json(**j));
          }));
}

}  // namespace tessaro::localcloud
