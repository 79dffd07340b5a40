#include "shell/cloud_proxy.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "app/editor_log.h"
#include "base/text.h"
#include "shell/http_reply.h"

namespace tessaro::shell {

namespace {

// A connection the cloud never accepted carried nothing of the request, so one more try is
// safe for any method; a busy local service drops a connection now and then under a burst.
bool send_once_more_if_unsent(httplib::Client& c, httplib::Request& up, httplib::Response& reply,
                              httplib::Error& err) {
  if (c.send(up, reply, err)) return true;
  if (err != httplib::Error::Connection && err != httplib::Error::SSLConnection) return false;
  reply = httplib::Response();
  err = httplib::Error::Success;
  return c.send(up, reply, err);
}

constexpr time_t kConnectSeconds = 10;
constexpr time_t kReadSeconds = 120;
// An event stream may be quiet for long; the browser going away ends it sooner (see Stream).
constexpr time_t kStreamReadSeconds = 600;
// The cloud answers the page with records and small pages; anything larger is not a reply
// the page can use.
constexpr size_t kMaxReplyBytes = size_t{64} << 20;
constexpr auto kStreamWait = std::chrono::seconds(15);
// What the upstream transfer may run ahead of the browser before it waits for it.
constexpr size_t kAheadBytes = size_t{4} << 20;

// Request headers the cloud reads. Cookies and the editor's token stay here; Host and the
// forwarded-address headers are set by the proxy itself.
constexpr std::array<std::string_view, 8> kRequestHeaders{
    "Authorization", "Content-Type", "Accept", "Accept-Language", "X-API-Key", "Cache-Control", "Last-Event-ID",
    "If-None-Match"};
// Reply headers the page may need; hop-by-hop, length and encoding headers are this
// server's own, and the cloud sets no cookies on the editor's origin.
constexpr std::array<std::string_view, 12> kReplyHeaders{
    "Content-Type", "Cache-Control", "Location", "Retry-After", "Content-Security-Policy", "ETag", "Last-Modified",
    "Content-Disposition", "WWW-Authenticate", "X-Content-Type-Options", "X-Accel-Buffering", "Vary"};

struct Upstream {
  std::string origin;     // scheme://host:port
  std::string base_path;  // "" or "/base"
};

Result<Upstream> parse_upstream(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return fail(format("the cloud address %q has no scheme", {url}));
  std::string s = to_lower(url.substr(0, scheme));
  if (s != "https" && s != "http") return fail(format("the cloud address %q is not http(s)", {url}));
  size_t path = url.find('/', scheme + 3);
  Upstream u;
  u.origin = url.substr(0, path);
  if (path != std::string::npos) u.base_path = url.substr(path);
  while (!u.base_path.empty() && u.base_path.back() == '/') u.base_path.pop_back();
  if (u.origin.size() <= scheme + 3) return fail(format("the cloud address %q has no host", {url}));
  return u;
}

// The system's CAs plus the extra CA file. A fresh store per client: the client's TLS
// context takes ownership of it.
X509_STORE* make_store(const std::string& ca_file) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  X509_STORE_set_default_paths(store);
  if (!ca_file.empty()) {
    if (FILE* f = std::fopen(ca_file.c_str(), "r")) {
      while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
      }
      std::fclose(f);
    }
  }
  return store;
}

bool listed(std::string_view name, const auto& names) {
  for (auto n : names)
    if (to_lower(n) == to_lower(name)) return true;
  return false;
}

// A GET's upstream transfer runs on a thread of its own, feeding chunks here; the browser's
// connection drains them, so an event stream or a download passes through as it arrives.
struct Stream {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> chunks;
  size_t queued_bytes = 0;
  size_t ahead = kAheadBytes;  // queued bytes at which the upstream transfer waits
  bool head = false;  // status and headers are known
  int status = 0;
  httplib::Headers headers;
  bool ended = false;   // the upstream transfer returned
  bool gone = false;    // the browser went, or the proxy stops
  std::string error;
  std::shared_ptr<httplib::Client> client;
  std::thread thread;

  uint64_t reply_length() const {
    auto it = headers.find("Content-Length");
    if (it == headers.end()) return 0;
    const std::string& text = it->second;
    uint64_t n = 0;
    for (char c : text) {
      if (c < '0' || c > '9' || n > (uint64_t{1} << 50)) return 0;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n;
  }
};

}  // namespace

struct CloudProxy::Impl {
  Upstream upstream;
  std::string ca_file;
  std::mutex mu;
  std::set<std::shared_ptr<Stream>> streams;
  bool stopped = false;

  std::shared_ptr<httplib::Client> client(time_t read_seconds) const {
    auto c = std::make_shared<httplib::Client>(upstream.origin);
    c->set_connection_timeout(kConnectSeconds, 0);
    c->set_read_timeout(read_seconds, 0);
    c->set_write_timeout(kReadSeconds, 0);
    // The browser's target goes out byte for byte: re-encoding would turn a query's '+'
    // into a literal plus.
    c->set_url_encode(false);
    c->set_follow_location(false);
    c->set_keep_alive(false);
    c->enable_server_certificate_verification(true);
    if (upstream.origin.starts_with("https")) c->set_ca_cert_store(make_store(ca_file));
    return c;
  }

  httplib::Request upstream_request(const httplib::Request& req, const std::string& prefix,
                                    const std::string& public_host) const {
    httplib::Request out;
    out.method = req.method;
    out.path = upstream.base_path + req.target.substr(prefix.size());
    for (const auto& [name, value] : req.headers)
      if (listed(name, kRequestHeaders)) out.headers.emplace(name, value);
    out.headers.emplace("X-Forwarded-Proto", "http");
    out.headers.emplace("X-Forwarded-Host", public_host);
    out.headers.emplace("X-Forwarded-Prefix", prefix);
    out.headers.emplace("Accept-Encoding", "gzip");
    out.body = req.body;
    return out;
  }

  // Reply headers for the browser, with the cloud's own absolute addresses moved onto the
  // address the browser used.
  void copy_headers(const httplib::Headers& from, httplib::Response& res, const std::string& prefix,
                    const std::string& public_host) const {
    const std::string public_base = "http://" + public_host + prefix;
    const std::string upstream_base = upstream.origin + upstream.base_path;
    for (const auto& [name, value] : from) {
      // The type goes with the body (a second Content-Type header would confuse a browser).
      if (!listed(name, kReplyHeaders) || to_lower(name) == "content-type") continue;
      if (to_lower(name) == "location") {
        std::string loc = value;
        if (loc.starts_with(upstream_base + "/") || loc == upstream_base) {
          loc = public_base + loc.substr(upstream_base.size());
        } else if (loc.starts_with("/") && !loc.starts_with("//") && loc.starts_with(upstream.base_path + "/")) {
          loc = prefix + loc.substr(upstream.base_path.size());
        }
        res.set_header("Location", loc);
        continue;
      }
      res.set_header(name, value);
    }
  }

  void relay_whole(httplib::Request& up, httplib::Response& res, const std::string& prefix,
                   const std::string& public_host) {
    auto c = client(kReadSeconds);
    std::string body;
    bool too_large = false;
    up.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
      if (body.size() + n > kMaxReplyBytes) {
        too_large = true;
        return false;
      }
      body.append(data, n);
      return true;
    };
    httplib::Response reply;
    httplib::Error err = httplib::Error::Success;
    if (!send_once_more_if_unsent(*c, up, reply, err) || too_large) {
      std::string why = too_large ? "the reply is too large" : httplib::to_string(err);
      write_log(format("[cloud] %s %s: %s", {up.method, up.path.substr(0, up.path.find('?')), why}));
      return send_json(res, 502, {{"error", "the cloud service cannot be reached: " + why}});
    }
    res.status = reply.status;
    copy_headers(reply.headers, res, prefix, public_host);
    std::string type = reply.get_header_value("Content-Type");
    send_bytes(res, std::move(body), type.empty() ? "application/octet-stream" : type);
  }

  void relay_stream(httplib::Request up, httplib::Response& res, const std::string& prefix,
                    const std::string& public_host) {
    auto stream = std::make_shared<Stream>();
    stream->client = client(kStreamReadSeconds);
    const std::string what = up.method + " " + up.path.substr(0, up.path.find('?'));
    {
      std::lock_guard lock(mu);
      if (stopped) return send_json(res, 503, {{"error", "shutting down"}});
      streams.insert(stream);
    }
    up.response_handler = [stream](const httplib::Response& r) {
      std::lock_guard lock(stream->mu);
      stream->head = true;
      stream->status = r.status;
      stream->headers = r.headers;
      stream->cv.notify_all();
      return !stream->gone;
    };
    up.content_receiver = [stream](const char* data, size_t n, uint64_t, uint64_t) {
      std::unique_lock lock(stream->mu);
      // A browser that reads slowly holds the upstream transfer back instead of filling memory.
      stream->cv.wait(lock, [&] { return stream->gone || stream->queued_bytes < stream->ahead; });
      if (stream->gone) return false;
      stream->chunks.emplace_back(data, n);
      stream->queued_bytes += n;
      stream->cv.notify_all();
      return true;
    };
    stream->thread = std::thread([stream, up = std::move(up)]() mutable {
      httplib::Response reply;
      httplib::Error err = httplib::Error::Success;
      bool ok = send_once_more_if_unsent(*stream->client, up, reply, err);
      std::lock_guard lock(stream->mu);
      stream->ended = true;
      if (!ok) stream->error = httplib::to_string(err);
      stream->cv.notify_all();
    });
    auto finish = [this, stream] {
      {
        std::lock_guard lock(stream->mu);
        stream->gone = true;
      }
      stream->client->stop();
      if (stream->thread.joinable()) stream->thread.join();
      std::lock_guard lock(mu);
      streams.erase(stream);
    };

    std::unique_lock lock(stream->mu);
    stream->cv.wait(lock, [&] { return stream->head || stream->ended || stream->gone; });
    if (!stream->head) {
      std::string why = stream->gone ? "shutting down" : stream->error;
      lock.unlock();
      write_log(format("[cloud] %s: %s", {what, why}));
      finish();
      return send_json(res, 502, {{"error", "the cloud service cannot be reached: " + why}});
    }
    res.status = stream->status;
    copy_headers(stream->headers, res, prefix, public_host);
    auto type_at = stream->headers.find("Content-Type");
    std::string type = type_at == stream->headers.end() ? "application/octet-stream" : type_at->second;
    const bool event_stream = type.starts_with("text/event-stream");
    uint64_t length = 0;
    // Headers compare names without case.
    const bool sized = !event_stream && !stream->headers.count("Content-Encoding") &&
                       (length = stream->reply_length()) > 0;
    if (!event_stream && !sized) {
      // A short reply (a record, a refusal), passed on whole.
      stream->ahead = kMaxReplyBytes;
      stream->cv.notify_all();
      stream->cv.wait(lock, [&] { return stream->ended || stream->gone || stream->queued_bytes >= kMaxReplyBytes; });
      if (!stream->ended) {
        lock.unlock();
        finish();
        return send_json(res, 502, {{"error", "the cloud's reply has no length and is too large"}});
      }
      std::string body;
      for (auto& c : stream->chunks) body += c;
      lock.unlock();
      finish();
      return send_bytes(res, std::move(body), type);
    }
    lock.unlock();
    if (sized) {
      // A download of known length: out as it arrives, uncompressed, never whole in memory.
      res.set_content_provider(
          length, type,
          [stream](size_t, size_t, httplib::DataSink& sink) {
            std::unique_lock l(stream->mu);
            stream->cv.wait(l, [&] { return !stream->chunks.empty() || stream->ended || stream->gone; });
            if (stream->chunks.empty()) return false;  // the upstream ended short, or we stop
            std::string chunk = std::move(stream->chunks.front());
            stream->chunks.pop_front();
            stream->queued_bytes -= chunk.size();
            stream->cv.notify_all();
            l.unlock();
            return sink.write(chunk.data(), chunk.size());
          },
          [finish](bool) { finish(); });
      return;
    }
    if (!res.has_header("Cache-Control")) res.set_header("Cache-Control", "no-store");
    // The stream ends only when one side goes; its connection is not kept for reuse then.
    res.set_header("Connection", "close");
    res.set_chunked_content_provider(
        "text/event-stream",
        [stream](size_t, httplib::DataSink& sink) {
          std::unique_lock l(stream->mu);
          if (stream->chunks.empty() && !stream->ended && !stream->gone) {
            stream->cv.wait_for(l, kStreamWait, [&] { return !stream->chunks.empty() || stream->ended || stream->gone; });
          }
          std::deque<std::string> out;
          out.swap(stream->chunks);
          stream->queued_bytes = 0;
          stream->cv.notify_all();
          bool over = stream->gone || (stream->ended && out.empty());
          l.unlock();
          for (auto& c : out)
            if (!sink.write(c.data(), c.size())) return false;
          if (over) sink.done();
          return true;
        },
        [finish](bool) { finish(); });
  }
};

CloudProxy::CloudProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CloudProxy::~CloudProxy() { stop(); }

Result<std::shared_ptr<CloudProxy>> CloudProxy::create(const std::string& upstream, const std::string& ca_file) {
  auto u = parse_upstream(upstream);
  if (!u) return fail(u.error());
  auto impl = std::make_unique<Impl>();
  impl->upstream = std::move(*u);
  impl->ca_file = ca_file;
  return std::shared_ptr<CloudProxy>(new CloudProxy(std::move(impl)));
}

void CloudProxy::handle(const httplib::Request& req, httplib::Response& res, const std::string& prefix,
                        const std::string& public_host) {
  // The raw target, not the decoded path: an encoded prefix or query must not change where
  // the request goes or what it says.
  if (!req.target.starts_with(prefix + "/")) return send_json(res, 404, {{"error", "not found"}});
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return send_json(res, 503, {{"error", "shutting down"}});
  }
  auto up = impl_->upstream_request(req, prefix, public_host);
  if (req.method == "GET") return impl_->relay_stream(std::move(up), res, prefix, public_host);
  impl_->relay_whole(up, res, prefix, public_host);
}

void CloudProxy::stop() {
  std::lock_guard lock(impl_->mu);
  impl_->stopped = true;
  for (auto& s : impl_->streams) {
    {
      std::lock_guard l(s->mu);
      s->gone = true;
      s->cv.notify_all();
    }
    s->client->stop();
  }
}

}  // namespace tessaro::shell
