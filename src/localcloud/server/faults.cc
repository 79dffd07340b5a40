/*
 * Reads fault rules from JSON, keeps them in a queue and hands them out one use at a time.
 * Decoding rejects bad members before a rule can be added, and listing shows the rules with the
 * uses they have left. One mutex guards the queue, so calls may come from several threads.
 */
#include "localcloud/server/faults.h"

namespace tessaro::localcloud {

Result<FaultRule> decode_fault(const json& j) {
  if (!j.is_object()) return fail("a fault must be a JSON object");
  FaultRule r;
  r.params = j;
  // An absent member leaves the field's default in place; only a present one of the wrong type is
  // an error.
  auto str = [&](const char* key, std::string& out) -> Result<> {
    if (!j.contains(key)) return {};
    if (!j[key].is_string()) return fail(std::string("fault member \"") + key + "\" must be a string");
    out = j[key].get<std::string>();
    return {};
  };
  auto num = [&](const char* key, int& out) -> Result<> {
    if (!j.contains(key)) return {};
    if (!j[key].is_number_integer()) return fail(std::string("fault member \"") + key + "\" must be an integer");
    out = j[key].get<int>();
    return {};
  };
  // All seven reads run while the list is built, and the loop then reports the first failure in
  // list order.
  for (auto r2 : {str("endpoint", r.endpoint), str("kind", r.kind), str("contentType", r.content_type),
                  str("location", r.location), num("status", r.status), num("delayMs", r.delay_ms),
                  num("count", r.count)}) {
    if (!r2) return std::unexpected(r2.error());
  }
  // An integer is kept as text, 30 becoming "30", because the header value is a string.
  if (j.contains("retryAfter")) {
    const auto& v = j["retryAfter"];
    if (v.is_string()) {
      r.retry_after = v.get<std::string>();
    } else if (v.is_number_integer()) {
      r.retry_after = std::to_string(v.get<long long>());
    } else {
      return fail("fault member \"retryAfter\" must be a string or an integer");
    }
  }
  if (j.contains("rawBody")) {
    if (!j["rawBody"].is_string()) return fail("fault member \"rawBody\" must be a string");
    r.raw_body = j["rawBody"].get<std::string>();
  }
  if (j.contains("body")) r.body = j["body"];
  if (r.endpoint.empty()) return fail("a fault needs an \"endpoint\"");
  // The default has to be set before the range check below: a rule with only an endpoint becomes a
  // "status" fault with status 0 and is refused.
  if (r.kind.empty()) r.kind = "status";
  if (r.count < 1) return fail("fault member \"count\" must be at least 1");
  if (r.kind == "status" && (r.status < 100 || r.status > 599)) {
    return fail("a status fault needs a \"status\" from 100 to 599");
  }
  return r;
}

json fault_to_json(const FaultRule& r) {
  // Starts from the rule as given, so kind-specific members survive, then overwrites what may have
  // changed since: the defaulted kind and the remaining count.
  json j = r.params;
  j["endpoint"] = r.endpoint;
  j["kind"] = r.kind;
  j["count"] = r.count;
  return j;
}

void FaultTable::add(FaultRule rule) {
  std::lock_guard lock(mu_);
  rules_.push_back(std::move(rule));
}

// Rules are tried in the order they were added, and one whose kind is not accepted stays for a
// later call. The accept callback runs with the mutex held, so it must not call back into the
// table.
std::optional<FaultRule> FaultTable::take(const std::string& endpoint,
                                          const std::function<bool(const std::string&)>& accept) {
  std::lock_guard lock(mu_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (it->endpoint != endpoint || !accept(it->kind)) continue;
    // Copied before the count drops and the rule may be erased. With count 2 the caller's copy
    // says 2 and the stored rule 1; the next take removes it.
    FaultRule out = *it;
    if (--it->count <= 0) rules_.erase(it);
    return out;
  }
  return std::nullopt;
}

void FaultTable::clear() {
  std::lock_guard lock(mu_);
  rules_.clear();
}

json FaultTable::list() const {
  std::lock_guard lock(mu_);
  json out = json::array();
  for (const auto& r : rules_) out.push_back(fault_to_json(r));
  return out;
}

}  // namespace tessaro::localcloud
