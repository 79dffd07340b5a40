#pragma once
// HTTP(S) requests on libcurl: one request at a time per call, a per-request time-out,
// redirects only when asked for, cancellation through the context, response bodies bounded,
// and TLS always verified (TESSARO_CA_FILE adds a CA, such as the local service's, to the
// system's trust store).
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tessaro::cloud {

struct HttpResponse;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::filesystem::path> body_file;  // streamed instead of body (uploads)
  std::chrono::milliseconds timeout{0};             // 0: none besides the context's
  bool follow_redirects = false;
  size_t body_limit = 64u << 20;                    // bytes kept; the rest ends the transfer
  // When set, the body goes here as it arrives instead of into the response (downloads of
  // any size); its error ends the transfer and is the request's error.
  std::function<Result<>(std::string_view)> body_sink;
  // With a body sink: called once with the status and headers before the first byte of the
  // body reaches the sink; its error ends the transfer and is the request's error.
  std::function<Result<>(const HttpResponse&)> on_head;
  bool https_only = false;  // refuses plain http, redirects included
};

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased; last value wins
  std::string body;
  bool body_truncated = false;                 // more than body_limit bytes were sent
  std::string header(const std::string& lower_name) const;
};

// Payload of a failure that came after the response headers (the body could not be read).
struct BodyReadError {};
// Payload of a failure before any response arrived (refused, reset, TLS or name failure): the
// request may never have reached the service, so an idempotent one can be sent again.
struct ConnectionError {};

// Transport failures read `<Method> "<url>": <reason>`; a context that ended gives its own
// error (wrapped, so is<CanceledMark>/is<DeadlineMark> still work).
Result<HttpResponse> http_do(const Ctx& ctx, const HttpRequest& req);

// Extra CA file from TESSARO_CA_FILE (empty when unset).
std::string extra_ca_file();

// "Get", "Post", "Put" as the error texts name methods.
std::string method_title(const std::string& method);

}  // namespace tessaro::cloud
