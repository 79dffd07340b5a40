#pragma once
// Scripted faults, keyed by endpoint name. Tests add rules through the control API; each
// rule applies to the next `count` calls of its endpoint and is then gone. Later parts of the
// service register their own endpoint names and kinds; the table itself knows none of them.
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace tessaro::localcloud {

struct FaultRule {
  std::string endpoint;     // "prepare", "start", "status", "limits", "upload", "job", ...
  std::string kind;         // see docs/localcloud.md
  int status = 0;
  std::string retry_after;  // Retry-After header value, sent when not empty
  json body;                // JSON body; null: a refusal body made from the status
  std::optional<std::string> raw_body;
  std::string content_type;
  std::string location;     // for redirects
  int delay_ms = 0;
  int count = 1;            // calls left
  json params;              // the whole rule as given, for kind-specific members
};

// Reads a rule from its JSON form ("endpoint", "kind", "status", "retryAfter", "body",
// "rawBody", "contentType", "location", "delayMs", "count").
Result<FaultRule> decode_fault(const json& j);
json fault_to_json(const FaultRule& r);

class FaultTable {
 public:
  void add(FaultRule rule);
  // Takes one use of the first rule for endpoint whose kind passes `accept`.
  std::optional<FaultRule> take(const std::string& endpoint,
                                const std::function<bool(const std::string& kind)>& accept);
  void clear();
  json list() const;

 private:
  mutable std::mutex mu_;
  std::deque<FaultRule> rules_;
};

}  // namespace tessaro::localcloud
