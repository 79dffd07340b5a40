// The cloud service's and the release server's answers are outside bytes. The first byte
// chooses the answer (and, for the answers read by status, the HTTP status); the rest is the
// body. Every answer must give a value or an error without harm, and what it gives must keep
// the promises its reader makes.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/desktop_manifest.h"
#include "app/process_state.h"
#include "cloud/backend_error.h"
#include "cloud/instrumental.h"
#include "cloud/instrumental_availability.h"
#include "cloud/song_limits.h"
#include "cloud/transcription.h"

using namespace tessaro;
using namespace tessaro::cloud;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// A status the service might answer with: the common ones, and any other.
int status_of(uint8_t b) {
  static const int kStatuses[] = {200, 400, 401, 402, 403, 404, 405, 408, 413, 422, 429, 500, 503, 504};
  return (b >> 4) < 14 ? kStatuses[b >> 4] : 100 + b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (selector % 8) {
    case 0: {
      auto a = decode_prepare_answer(body);
      check(a || a.error().text().starts_with("error parsing prepare response: "));
      break;
    }
    case 1: {
      auto a = decode_start_answer(body);
      check(a || a.error().text().starts_with("error parsing start response: "));
      break;
    }
    case 2: {
      auto a = decode_status_answer(body);
      if (!a) {
        check(a.error().text().starts_with("error parsing status response: "));
        break;
      }
      check(a->raw.is_object() && a->words.size() <= kMaxAnswerWords);
      // The words go on to the editor as JSON: whatever was read must write again.
      for (const auto& w : a->words) (void)ordered_json(w).dump(-1, ' ', false, json::error_handler_t::replace);
      break;
    }
    case 3: {
      int minutes = parse_limits_answer(body);
      check(minutes == 0 || (minutes >= 1 && minutes <= 1440));
      check(parse_max_song_minutes(body) >= 0);
      break;
    }
    case 4: {
      const int status = status_of(selector);
      Error e = parse_tessaro_error_body("status", status, body);
      const auto* b = e.find<BackendError>();
      check(b && b->status_code == status && !b->message.empty() == !e.text().empty());
      check(status_code_of(e) == status);
      (void)is_song_limit_refusal(e);
      break;
    }
    case 5: {
      InstrumentalAnswer a;
      if (decode_instrumental_answer(body, a)) (void)instrumental_api_reason(status_of(selector), a.error);
      break;
    }
    case 6: {
      auto a = decode_availability_answer(status_of(selector), body);
      if (a.reason.empty()) check(a.availability.allowed && a.availability.word_limit > 0);
      break;
    }
    case 7: {
      auto v = app::decode_desktop_manifest(body);
      check(!v || (body.size() <= app::kMaxDesktopManifest && app::is_release_version(*v)));
      break;
    }
  }
  return 0;
}
