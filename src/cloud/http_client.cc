/*
 * Performs one blocking HTTP request through a libcurl easy handle and turns the outcome into a
 * response or a typed error. http_do sets the handle up and runs it; while it runs, libcurl calls
 * back into on_header, on_body, on_upload and on_progress, which share one Transfer on http_do's
 * stack. The callbacks can only stop the transfer by their return value, so they leave the reason
 * in the Transfer or the response, and http_do reads it there before it interprets libcurl's code.
 */
#include "cloud/http_client.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/text.h"
#include "platform/env.h"
#include "base/file.h"

namespace tessaro::cloud {
namespace {

// curl_global_init must not race with itself, so call_once lets the first request on whichever
// thread run it while others wait.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State shared by the callbacks of one transfer. The pointers refer to objects in http_do or its
// caller, which must outlive curl_easy_perform.
struct Transfer {
  const HttpRequest* req;
  HttpResponse* resp;
  Ctx ctx;
  File* upload = nullptr;
  // Set by the first status line. It later separates a failure while reading the response from one
  // where no response came.
  bool status_seen = false;
  bool head_told = false;
  std::optional<Error> sink_error{};
};

// libcurl's write callback: returning anything but the number of bytes offered ends the transfer
// with CURLE_WRITE_ERROR. With a sink, on_head runs once before the first chunk, so a response
// without a body never triggers it.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->req->body_sink) {
    if (t->req->on_head && !t->head_told) {
      t->head_told = true;
      if (auto h = t->req->on_head(*t->resp); !h) {
        t->sink_error = h.error();
        return 0;
      }
    }
    auto r = t->req->body_sink(std::string_view(data, len));
    if (r) return len;
    t->sink_error = r.error();
    return 0;
  }
  // The inner min keeps this unsigned subtraction from wrapping. With a limit of 100 and 90 bytes
  // stored, room is 10: a chunk of 20 is cut to 10 and marked truncated, while a chunk of exactly
  // 10 is kept whole and the transfer goes on.
  size_t room = t->req->body_limit - std::min(t->req->body_limit, t->resp->body.size());
  if (len > room) {
    t->resp->body.append(data, room);
    t->resp->body_truncated = true;
    return 0;  // ends the transfer; reported as truncation, not as a failure
  }
  t->resp->body.append(data, len);
  return len;
}

// Called once per header line, status lines and the closing blank line included. Names are stored
// in lower case, which HttpResponse::header relies on.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->resp->headers.clear();  // a new response (after 100 Continue or a redirect)
    t->status_seen = true;
    // Known here already for a body's on_head; the transfer's end sets it again.
    if (const auto sp = line.find(' '); sp != std::string_view::npos)
      t->resp->status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->resp->headers[to_lower(trim(line.substr(0, colon)))] = std::string(trim(line.substr(colon + 1)));
  }
  return size * n;
}

// Returning 0 tells libcurl that the upload is complete, so a read error needs the separate abort
// code.
size_t on_upload(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto got = t->upload->read(buf, size * n);
  if (!got) return CURL_READFUNC_ABORT;
  return *got;
}

// A non-zero result aborts the transfer. This is how a canceled context interrupts a request that
// is already running; http_do then reports the context's error.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx && t->ctx->done() ? 1 : 0;
}

// Adds the extra CA to the handshake's trust store (the system's CAs stay trusted).
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
  const auto* file = static_cast<const std::string*>(user);
  FILE* f = std::fopen(file->c_str(), "r");
  if (!f) return CURLE_SSL_CACERT_BADFILE;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  int added = 0;
  // The loop ends at the first read that yields no certificate, normally the end of the file. The
  // store takes its own reference, so each certificate is freed here whether or not it was added.
  // A file that adds none fails the handshake.
  while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  std::fclose(f);
  return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

}  // namespace

// A missing header and an empty one both give an empty string. The lookup is exact, so the name
// must be passed in lower case.
std::string HttpResponse::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

std::string extra_ca_file() { return std::string(trim(platform::getenv_opt("TESSARO_CA_FILE").value_or(""))); }

// An empty method reads as "Get" because http_do sends it as GET. Otherwise "POST" becomes "post"
// and then "Post"; the arithmetic on the first character expects a letter.
std::string method_title(const std::string& method) {
  if (method.empty()) return "Get";
  std::string m = to_lower(method);
  m[0] = static_cast<char>(m[0] - 'a' + 'A');
  return m;
}

Result<HttpResponse> http_do(const Ctx& ctx, const HttpRequest& req) {
  global_init();
  auto fail_with = [&](const Error& why) {
    return fail(errorf("%s %q: %w", {method_title(req.method), req.url, why}));
  };
  // A context that has already ended fails here, before a file is opened or a connection made.
  if (ctx && ctx->done()) return fail_with(*ctx->err());

  HttpResponse resp;
  Transfer t{&req, &resp, ctx};
  std::optional<File> upload;
  if (req.body_file) {
    auto f = File::open(*req.body_file, File::Mode::Read);
    if (!f) return fail_with(f.error());
    upload = std::move(*f);
    // Points into the optional above, which therefore has to stay in place until the transfer is
    // over.
    t.upload = &*upload;
  }

  CURL* curl = curl_easy_init();
  if (!curl) return fail_with(Error("cannot create HTTP client"));
  // Frees the header list and the handle on every return path below.
  struct Cleanup {
    CURL* c;
    curl_slist* h = nullptr;
    ~Cleanup() {
      curl_slist_free_all(h);
      curl_easy_cleanup(c);
    }
  } cleanup{curl};

  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  const char* protocols = req.https_only ? "https" : "http,https";
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  // Keeps libcurl from using signals for its time-outs, which would affect the whole process when
  // several threads send requests.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");  // gzip and friends, decoded
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  // add_extra_ca receives a pointer to this string during the handshake, so it must live until
  // curl_easy_perform returns.
  std::string ca = extra_ca_file();
  if (!ca.empty()) {
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &ca);
  }

  long timeout_ms = static_cast<long>(req.timeout.count());
  if (ctx && ctx->deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*ctx->deadline() - Clock::now()).count();
    // The shorter of the request's time-out and the context's remaining time applies: 30000 ms
    // with 5 s left gives 5000. An expired deadline becomes 1 ms, since 0 would mean no limit to
    // libcurl.
    left = std::max<long>(1, static_cast<long>(left));
    if (timeout_ms == 0 || left < timeout_ms) timeout_ms = left;
  }
  if (timeout_ms > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);

  std::string method = req.method.empty() ? "GET" : req.method;
  if (method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (upload) {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_upload);
    curl_easy_setopt(curl, CURLOPT_READDATA, &t);
    auto size = upload->size();
    if (size) curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*size));
    // CURLOPT_UPLOAD alone would send PUT; this puts the caller's method name on the request line.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    // libcurl doesn't copy these bytes, so req.body must stay unchanged until the transfer ends.
    // The explicit size lets a body contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  bool has_content_type = false;
  for (const auto& [name, value] : req.headers) {
    if (to_lower(name) == "content-type") has_content_type = true;
    cleanup.h = curl_slist_append(cleanup.h, (name + ": " + value).c_str());
  }
  // libcurl would otherwise label a body as a form post.
  if (!has_content_type && method != "GET" && method != "HEAD")
    cleanup.h = curl_slist_append(cleanup.h, "Content-Type:");
  // A header name with no value removes libcurl's own header. Without Expect, a large body is sent
  // at once instead of waiting for an interim 100 response.
  cleanup.h = curl_slist_append(cleanup.h, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, cleanup.h);

  CURLcode rc = curl_easy_perform(curl);
  // Both deliberate stops in on_body surface as CURLE_WRITE_ERROR. Truncation becomes a success
  // with body_truncated set, and a sink's error becomes the request's error; this has to precede
  // the general handling, which would lose both.
  if (rc == CURLE_WRITE_ERROR && resp.body_truncated) rc = CURLE_OK;
  if (rc == CURLE_WRITE_ERROR && t.sink_error) return fail_with(*t.sink_error);
  if (rc != CURLE_OK) {
    if (t.status_seen && !(ctx && ctx->done())) {
      Error why = rc == CURLE_OPERATION_TIMEDOUT
                      ? Error("context deadline exceeded (Client.Timeout or context cancellation while reading body)")
                            .with_payload(DeadlineMark{})
                      : Error(curl_easy_strerror(rc));
      Error e = errorf("%s %q: %w", {method_title(req.method), req.url, why});
      return fail(e.with_payload(BodyReadError{}));
    }
    if (ctx && ctx->done()) return fail_with(*ctx->err());
    // libcurl's timer can fire just before the context counts as done, so the deadline is compared
    // with the clock to report the context's expiry and not a client time-out.
    if (rc == CURLE_OPERATION_TIMEDOUT && ctx && ctx->deadline() && Clock::now() >= *ctx->deadline())
      return fail_with(deadline_error());
    if (rc == CURLE_OPERATION_TIMEDOUT)
      return fail_with(Error("context deadline exceeded (Client.Timeout exceeded while awaiting headers)")
                           .with_payload(DeadlineMark{}));
    return fail_with(Error(curl_easy_strerror(rc)).with_payload(ConnectionError{}));
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  resp.status = static_cast<int>(status);
  return resp;
}

}  // namespace tessaro::cloud
