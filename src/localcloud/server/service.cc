#include "localcloud/server/service.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "localcloud/server/cors.h"
#include "localcloud/server/http_util.h"
#include "localcloud/server/pool.h"
#include "localcloud/engines/jobs.h"
#include "localcloud/server/tls.h"

namespace tessaro::localcloud {

namespace {

constexpr std::chrono::seconds kIdleTimeout{5};

bool is_http_fault(const std::string& kind) {
  return kind == "status" || kind == "redirect" || kind == "malformed" || kind == "delay" || kind == "slowBody";
}

std::string fault_body(const FaultRule& f, int status, std::string& content_type) {
  if (f.raw_body) {
    if (content_type.empty()) content_type = "text/plain";
    return *f.raw_body;
  }
  if (content_type.empty()) content_type = "application/json";
  if (!f.body.is_null()) return f.body.dump();
  json body = {{"error", reason_phrase(status)},
               {"code", "INJECTED_FAULT"},
               {"message", format("Injected fault: HTTP %d.", {status})}};
  return body.dump();
}

}  // namespace

Service::Service(ServiceOptions opts) : opts_(std::move(opts)) { capacity_ = opts_.capacity; }

Service::~Service() { stop(); }

Result<std::unique_ptr<Service>> Service::create(ServiceOptions opts) {
  if (opts.data_dir.empty()) return fail("a data folder is required");
  if (auto r = make_dirs(opts.data_dir, 0700); !r) return std::unexpected(r.error());
  if (auto r = make_dirs(opts.data_dir / "uploads", 0700); !r) return std::unexpected(r.error());
  std::unique_ptr<Service> s(new Service(std::move(opts)));
  const auto& dir = s->opts_.data_dir;

  auto tls = ensure_tls(dir);
  if (!tls) return std::unexpected(tls.error());
  auto store = Store::open(dir / "localcloud.db");
  if (!store) return std::unexpected(store.error());
  s->store_ = std::move(*store);
  if (!s->opts_.crash_at.empty()) {
    auto colon = s->opts_.crash_at.rfind(':');
    int n = 0;
    if (colon != std::string::npos) n = std::atoi(s->opts_.crash_at.c_str() + colon + 1);
    if (n <= 0) return fail("--crash-at takes STEP:N with N above 0");
    s->store_->set_crash_point(s->opts_.crash_at.substr(0, colon), n);
  }
  std::error_code ec;
  std::filesystem::permissions(dir / "localcloud.db", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ec);

  // The store keeps only the key's hash; this 0600 file is how the folder's owner (and the
  // `key` command) can still read the local user's key.
  auto seeded = s->store_->seed(s->now(), [&dir](const std::string& key) {
    return replace_file(dir / "api-key", key + "\n", 0600);
  });
  if (!seeded) return std::unexpected(seeded.error());

  auto secret = s->store_->secret("upload_secret");
  if (!secret) return std::unexpected(secret.error());
  s->signing_secret_ = *secret;
  auto token = random_hex(24);
  if (!token) return std::unexpected(token.error());
  s->admin_token_ = *token;

  s->server_ = std::make_unique<httplib::SSLServer>(tls->server_cert.c_str(), tls->server_key.c_str());
  if (!s->server_->is_valid()) return fail("the HTTPS server could not load its certificate");
  const size_t threads = static_cast<size_t>(std::max(8, s->opts_.threads));
  s->server_->new_task_queue = [threads] { return new GrowingPool(8, threads); };
  s->server_->set_payload_max_length(s->opts_.max_upload_bytes);
  // A socket that sends nothing (no TLS handshake, no next request) is closed after this.
  s->server_->set_read_timeout(kIdleTimeout);
  s->server_->set_keep_alive_timeout(kIdleTimeout.count());
  s->server_->set_write_timeout(std::chrono::seconds(60));
  Service* self = s.get();
  s->server_->set_pre_routing_handler(
      [self](const httplib::Request& req, httplib::Response& res) { return self->before_route(req, res); });
  s->server_->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    refuse(res, 500, "internal", "INTERNAL_ERROR", "The service failed while answering.");
  });
  s->server_->set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        refuse(res, res.status, reason_phrase(res.status), "", "No such endpoint or method.");
        return httplib::Server::HandlerResponse::Handled;
      }));

  JobRunnerOptions jo;
  jo.workers = s->opts_.workers;
  jo.model_dir = s->opts_.model_dir;
  jo.upload_path = [self](const std::string& id) { return self->upload_path(id); };
  jo.now = [self] { return self->now(); };
  jo.log = s->opts_.log;
  s->jobs_ = std::make_unique<JobRunner>(*s->store_, std::move(jo));

  add_limits_routes(*s);
  add_transcribe_routes(*s);
  add_upload_routes(*s);
  add_control_routes(*s);
  add_auth_routes(*s);
  add_records_routes(*s);
  add_billing_routes(*s);
  add_review_routes(*s);
  add_release_routes(*s);
  add_instrumental_routes(*s);
  add_site_routes(*s);
  // A body sent to no route would otherwise be read whole before the 404: it is left unread.
  // Registered last, so every route above is matched first.
  auto nowhere = [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader&) {
    res.set_header("Connection", "close");
    refuse(res, 404, reason_phrase(404), "", "No such endpoint or method.");
  };
  s->server_->Post(".*", nowhere);
  s->server_->Put(".*", nowhere);
  s->server_->Patch(".*", nowhere);
  s->server_->Delete(".*", nowhere);
  return s;
}

Result<int> Service::bind() {
  // The library's default options add SO_REUSEPORT, which lets a second service bind a port
  // this one listens on and take half its connections. SO_REUSEADDR alone still allows a
  // restart on a port whose old connections linger in TIME_WAIT.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  int port = opts_.port;
  if (port == 0) {
    port = server_->bind_to_any_port("127.0.0.1");
    if (port <= 0) return fail("could not bind a port on 127.0.0.1");
  } else {
    errno = 0;
    if (!server_->bind_to_port("127.0.0.1", port)) {
      const int err = errno;
      if (err == EADDRINUSE) {
        return fail(format("cannot listen on 127.0.0.1:%d: address in use (another program listens there)", {port}));
      }
      return fail(format("cannot listen on 127.0.0.1:%d: %s", {port, err ? std::strerror(err) : "bind failed"}));
    }
  }
  port_ = port;
  return port;
}

void Service::run() {
  {
    // Start-up and stop() exclude each other: a stop that comes first means nothing starts,
    // and one that comes later finds every worker it has to join.
    std::lock_guard lock(stop_mu_);
    if (stopping_.load()) return;
    jobs_->start();
    for (auto& b : backgrounds_) b->start();
  }
  if (!stopping_.load()) server_->listen_after_bind();
}

void Service::stop() {
  std::lock_guard lock(stop_mu_);
  stopping_.store(true);
  // The server's own stop only works once it is listening, and only once.
  if (server_ && !server_stopped_ && server_->is_running()) {
    server_->stop();
    server_stopped_ = true;
  }
  if (jobs_) jobs_->stop();
  for (auto& b : backgrounds_) b->stop();
}

std::string Service::base_url() const { return format("https://127.0.0.1:%d", {port_.load()}); }

namespace {

bool loopback_host(std::string_view host) {
  for (std::string_view name : {"127.0.0.1:", "localhost:"}) {
    if (!host.starts_with(name)) continue;
    std::string_view port = host.substr(name.size());
    if (port.empty() || port.size() > 5 || port.front() == '0') return false;
    int value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    return value <= 65535;
  }
  return false;
}

// "" or "/seg/seg": letters, digits and - _ . in each segment, no empty or dot-only segment,
// so the prefix can go into a link or a page as it is.
bool plain_prefix(std::string_view prefix) {
  if (prefix.empty()) return true;
  if (prefix.size() > 200 || prefix.front() != '/') return false;
  size_t pos = 0;
  while (pos < prefix.size()) {
    size_t next = prefix.find('/', pos + 1);
    std::string_view seg = prefix.substr(pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1);
    if (seg.empty() || seg.find_first_not_of(".") == std::string_view::npos) return false;
    for (char c : seg) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
      if (!ok) return false;
    }
    if (next == std::string_view::npos) break;
    pos = next;
  }
  return true;
}

bool forwarded_from_loopback(const httplib::Request& req) {
  return req.get_header_value("X-Forwarded-Proto") == "http" && loopback_host(req.get_header_value("X-Forwarded-Host")) &&
         plain_prefix(req.get_header_value("X-Forwarded-Prefix"));
}

}  // namespace

std::string Service::public_base(const httplib::Request& req) const {
  if (!forwarded_from_loopback(req)) return base_url();
  return "http://" + req.get_header_value("X-Forwarded-Host") + req.get_header_value("X-Forwarded-Prefix");
}

std::string Service::public_prefix(const httplib::Request& req) const {
  return forwarded_from_loopback(req) ? req.get_header_value("X-Forwarded-Prefix") : std::string();
}

std::filesystem::path Service::upload_path(const std::string& upload_id) const {
  return opts_.data_dir / "uploads" / (upload_id + ".bin");
}

int64_t Service::now() const {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count() + clock_offset_.load();
}

std::string Service::upload_signature(const std::string& upload_id, int64_t expires,
                                      const std::string& content_type) const {
  return url_signature(format("PUT\n%s\n%d\n%s", {upload_id, expires, content_type}));
}

std::string Service::url_signature(const std::string& msg) const {
  return hex_encode(hmac_sha256(signing_secret_, msg));
}

namespace {

// Reads the body of a POST, PUT or DELETE through the route's cap before the handler sees it.
void read_capped(const BodyCap& cap, const httplib::Request& req, httplib::Response& res,
                 const httplib::ContentReader& reader, const Service::Handler& h) {
  size_t limit = cap.bytes;
  if (cap.for_request) {
    if (size_t own = cap.for_request(req)) limit = own;
  }
  auto too_large = [&] {
    // The rest of the body may still be on its way: the connection serves nothing after this.
    res.set_header("Connection", "close");
    if (cap.refuse) return cap.refuse(res);
    refuse(res, 413, "payload_too_large", "BODY_TOO_LARGE",
           format("The request body is larger than this endpoint accepts (%d bytes).", {static_cast<unsigned long long>(limit)}));
  };
  if (req.has_header("Content-Length") && req.get_header_value<uint64_t>("Content-Length") > limit) return too_large();
  std::string body;
  bool over = false;
  const bool whole = reader([&](const char* data, size_t n) {
    if (n > limit - body.size()) {
      over = true;
      return false;
    }
    body.append(data, n);
    return true;
  });
  if (over) return too_large();
  if (!whole) {
    res.set_header("Connection", "close");
    return refuse(res, 400, "bad_request", "BODY_INCOMPLETE", "The request body did not arrive whole.");
  }
  // The handlers read `req.body`, and a form's fields as parameters (the server does both for
  // a body it reads itself); the request is the server's own, handed over as const.
  auto& own = const_cast<httplib::Request&>(req);
  own.body = std::move(body);
  if (own.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded")) {
    httplib::detail::parse_query_text(own.body, own.params);
  }
  h(req, res);
}

}  // namespace

void Service::route(Method m, const std::string& pattern, const std::string& endpoint, Handler h, BodyCap cap) {
  // Faults are applied here, after the request body has been read: answering a PUT or POST
  // before reading its body makes the server close on unread data, and the client then sees a
  // reset connection instead of the scripted answer.
  Handler wrapped = endpoint.empty() ? std::move(h) : [this, endpoint, h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
    if (!apply_fault(endpoint, res)) h(req, res);
  };
  auto capped = [cap = std::move(cap), wrapped](const httplib::Request& req, httplib::Response& res,
                                                const httplib::ContentReader& reader) {
    read_capped(cap, req, res, reader, wrapped);
  };
  switch (m) {
    case Method::Get: server_->Get(pattern, std::move(wrapped)); break;
    case Method::Post: server_->Post(pattern, std::move(capped)); break;
    case Method::Put: server_->Put(pattern, std::move(capped)); break;
    case Method::Delete: server_->Delete(pattern, std::move(capped)); break;
  }
}

httplib::Server::HandlerResponse Service::before_route(const httplib::Request& req, httplib::Response& res) {
  using HR = httplib::Server::HandlerResponse;
  return apply_cors(req, res) ? HR::Handled : HR::Unhandled;
}

bool Service::apply_fault(const std::string& endpoint, httplib::Response& res) {
  auto f = faults_.take(endpoint, is_http_fault);
  if (!f) return false;

  if (f->kind == "delay") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max(0, f->delay_ms)));
    return false;
  }
  if (!f->retry_after.empty()) res.set_header("Retry-After", f->retry_after);
  std::string ctype = f->content_type;
  if (f->kind == "redirect") {
    res.status = f->status >= 300 && f->status < 400 ? f->status : 302;
    res.set_header("Location", f->location.empty() ? base_url() + "/redirected" : f->location);
    return true;
  }
  if (f->kind == "malformed") {
    res.status = f->status ? f->status : 200;
    if (ctype.empty()) ctype = "application/json";
    res.set_content(f->raw_body.value_or("{\"status\": \"comp"), ctype);
    return true;
  }
  res.status = f->status ? f->status : 200;
  std::string body = fault_body(*f, res.status, ctype);
  if (f->kind == "slowBody") {
    // The body trickles out over delayMs, a piece at a time.
    auto shared = std::make_shared<std::string>(std::move(body));
    const int total_ms = std::max(0, f->delay_ms);
    res.set_chunked_content_provider(ctype, [shared, total_ms](size_t offset, httplib::DataSink& sink) {
      if (offset >= shared->size()) {
        sink.done();
        return true;
      }
      const size_t pieces = std::min<size_t>(shared->size(), 20);
      const size_t piece = (shared->size() + pieces - 1) / pieces;
      std::this_thread::sleep_for(std::chrono::milliseconds(total_ms / static_cast<int>(pieces)));
      size_t n = std::min(piece, shared->size() - offset);
      return sink.write(shared->data() + offset, n);
    });
    return true;
  }
  res.set_content(body, ctype);
  return true;
}

}  // namespace tessaro::localcloud
