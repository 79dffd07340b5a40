#pragma once
// Whether the cloud service will make vocal-free pieces for this user (the preflight check).
#include <string>

#include "base/context.h"
#include "base/json.h"

namespace tessaro::cloud {

struct InstrumentalAvailability {
  bool editor_sessions = false;
  bool enabled = false;
  bool plan_allowed = false;
  bool fair_use_cap_hit = false;
  bool allowed = false;
  long long word_limit = 0;
  long long credits_remaining = 0;
  long long estimated_credits = 0;
  std::string reason;
  bool free_pool_empty = false;
};

struct AvailabilityAnswer {
  std::string reason;  // empty: available
  InstrumentalAvailability availability;
};

// The preflight answer: the status and body as they came (the body at most 16 KiB, the
// request's cap, nesting at most kMaxJsonDepth).
AvailabilityAnswer decode_availability_answer(int status, std::string_view body);

AvailabilityAnswer check_instrumental_availability(const Ctx& ctx, const std::string& base_url,
                                                   const std::string& api_key);

// "timeout" when the error is or wraps a deadline, else the fall-back reason.
std::string instrumental_request_failure(const Error& e, const std::string& fallback);

}  // namespace tessaro::cloud
