/*
 * Asks the service whether vocal-free pieces may be made and boils the outcome down to a reason
 * word plus whatever fields were read. The requesting half maps transport errors itself and hands
 * an HTTP answer to the decoding half, which touches no network and so can be fed a canned status
 * and body.
 */
#include "cloud/instrumental_availability.h"

#include "base/json_decode.h"
#include "cloud/endpoints.h"
#include "cloud/httpretry.h"

namespace tessaro::cloud {

std::string instrumental_request_failure(const Error& e, const std::string& fallback) {
  return e.is<DeadlineMark>() ? "timeout" : fallback;
}

AvailabilityAnswer check_instrumental_availability(const Ctx& ctx, const std::string& base_url,
                                                   const std::string& api_key) {
  HttpRequest req;
  req.url = cloud_base_url_or_default(base_url) + "/api/protected/instrumental/preflight";
  req.headers = {{"X-API-Key", api_key}};
  req.body_limit = 16384;
  auto resp = httpretry::send(ctx, {std::chrono::seconds(8), false}, req);
  if (!resp) return {instrumental_request_failure(resp.error(), "preflight_failed"), {}};
  return decode_availability_answer(resp->status, resp->body);
}

AvailabilityAnswer decode_availability_answer(int status, std::string_view body) {
  // Judged before the body is parsed, so a refusal need not carry JSON to be understood.
  if (status == 401 || status == 403) return {"not-eligible", {}};
  if (status == 404 || status == 405) return {"disabled", {}};
  InstrumentalAvailability a;
  bool decoded = false;
  auto parsed = parse_json(body);
  try {
    if (parsed && parsed->is_object()) {
      const json& j = *parsed;
      take_member(j, "editorSessions", a.editor_sessions);
      take_member(j, "enabled", a.enabled);
      take_member(j, "planAllowed", a.plan_allowed);
      take_member(j, "fairUseCapHit", a.fair_use_cap_hit);
      take_member(j, "allowed", a.allowed);
      take_member(j, "wordLimit", a.word_limit);
      take_member(j, "creditsRemaining", a.credits_remaining);
      take_member(j, "estimatedCredits", a.estimated_credits);
      take_member(j, "reason", a.reason);
      take_member(j, "freePoolEmpty", a.free_pool_empty);
      decoded = true;
    }
  } catch (const json::exception&) {
    decoded = false;
  }
  // An absent wordLimit leaves the default of 0, so a 200 answer holding just "allowed": true ends
  // as preflight_failed.
  if (status != 200 || !decoded || a.word_limit <= 0) return {"preflight_failed", a};
  if (a.allowed) {
    // An answer that contradicts itself, say allowed with fairUseCapHit set, counts as a failed
    // check.
    if (a.enabled && a.plan_allowed && !a.fair_use_cap_hit) return {"", a};
    return {"preflight_failed", a};
  }
  // Reasons outside this list collapse to preflight_failed, so callers meet a small fixed set of
  // words.
  for (const char* known : {"disabled", "word-limit", "not-eligible", "insufficient-credits"})
    if (a.reason == known) return {a.reason, a};
  return {"preflight_failed", a};
}

}  // namespace tessaro::cloud
