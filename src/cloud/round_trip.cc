/*
 * Runs one request through the shared retry loop and sorts its failures into distinct messages, so
 * that network advice is not added to a body that broke off, a context that ended or a request
 * that could not be built.
 */
#include "cloud/round_trip.h"

#include "base/text.h"
#include "cloud/backend_error.h"

namespace tessaro::cloud {

namespace {
// Payload tag put on errors from new_request, so they are still recognised after passing through
// the retry loop.
struct BuildFailure {};
}  // namespace

bool is_song_limit_response(const HttpResponse& r) {
  return is_song_limit_refusal(parse_tessaro_error_body("request", r.status, r.body));
}

Result<HttpResponse> tessaro_round_trip(const Ctx& ctx, const httpretry::Client& client, const std::string& what,
                                        bool retry_gateway,
                                        const std::function<Result<HttpRequest>()>& new_request) {
  httpretry::Options opts;
  opts.label = "transcription";
  opts.retry_gateway_errors = retry_gateway;
  opts.stop = is_song_limit_response;
  auto wrapped = [&]() -> Result<HttpRequest> {
    auto r = new_request();
    if (!r) return fail(errorf("error creating %s request: %w", {what, r.error()}).with_payload(BuildFailure{}));
    return r;
  };
  auto resp = httpretry::do_request(ctx, client, wrapped, opts);
  if (resp) return resp;
  const Error& e = resp.error();
  if (e.is<BodyReadError>()) return fail(errorf("error reading %s response: %w", {what, e}));
  // Both tests are needed: the request's own timeout may also carry a deadline mark while the
  // context is still live.
  if (ctx && ctx->done() && (e.is<CanceledMark>() || e.is<DeadlineMark>())) {
    // The context's own error, unchanged.
    return fail(*ctx->err());
  }
  if (e.is<BuildFailure>()) return fail(e);
  return fail(errorf("error making %s request: %w. Check your network connection.", {what, e}));
}

}  // namespace tessaro::cloud
