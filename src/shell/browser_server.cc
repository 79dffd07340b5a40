#include "shell/browser_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/text.h"
#include "platform/folders.h"
#include "shell/assets.h"
#include "shell/browser_chooser.h"
#include "shell/browser_upload.h"
#include "shell/cloud_proxy.h"
#include "shell/folder_listing.h"
#include "shell/growing_pool.h"
#include "shell/http_reply.h"
#include "shell/media_route.h"

namespace tessaro::shell {

namespace {

// A browser that stops reading must not make the backend hold events without end.
constexpr size_t kMaxQueuedEvents = 10000;
constexpr size_t kMaxEarlyCancels = 1000;
constexpr auto kHeartbeat = std::chrono::seconds(15);
// Every connection holds a worker while it is open (see GrowingPool); the cap is far above what
// a browser opens and only stops a runaway client from starting threads without end.
constexpr size_t kMaxWorkers = 1024;
// A connection that sends nothing for this long is closed, so idle sockets (a browser's spare
// connections, or a client that only connects) give their worker back soon.
constexpr time_t kIdleSeconds = 1;
// Open event streams one client address may hold; a page needs one.
constexpr size_t kMaxStreamsPerClient = 256;
// Bodies the server reads into memory (bridge calls, answers, proxied cloud requests); only
// an upload may be larger, and it goes to disk.
constexpr size_t kMaxBodyBytes = size_t{64} << 20;
// Where the page reaches the cloud service through this server.
constexpr const char* kCloudPrefix = "/cloud";

struct Subscriber {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
  bool closed = false;
};

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string cookie_value(const std::string& header, const std::string& name) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    std::string_view part = trim(std::string_view(header).substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=')
      return std::string(part.substr(name.size() + 1));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return "";
}

void answer_json(httplib::Response& res, int status, const json& body) { send_json(res, status, body); }

// A handler whose body is read here, up to kMaxBodyBytes. A declared length over that is
// refused before routing (below); a chunked body declares none, so it is counted while it
// arrives and cut off at the cap instead of filling memory.
httplib::Server::HandlerWithContentReader capped(httplib::Server::Handler h) {
  return [h = std::move(h)](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    std::string body;
    bool over = false;
    const bool whole = reader([&](const char* data, size_t n) {
      if (n > kMaxBodyBytes - body.size()) {
        over = true;
        return false;
      }
      body.append(data, n);
      return true;
    });
    if (over || !whole) {
      // The rest of the body may still be on its way: the connection serves nothing after this.
      res.set_header("Connection", "close");
      if (over) return answer_json(res, 413, {{"error", "request body too large"}});
      return answer_json(res, 400, {{"error", "the request body did not arrive whole"}});
    }
    // The handlers read `req.body`; the request is the server's own, handed over as const.
    const_cast<httplib::Request&>(req).body = std::move(body);
    h(req, res);
  };
}

}  // namespace

struct BrowserServer::Impl {
  explicit Impl(const bridge::MethodTable& table) : dispatcher(table) {}

  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::string token;
  std::string cookie_name;
  RuntimeConfig runtime;
  std::string home;
  std::filesystem::path uploads;
  std::shared_ptr<BrowserChooser> chooser;
  std::shared_ptr<CloudProxy> cloud;  // none when the cloud address is unusable
  std::mutex subs_mu;
  std::list<std::shared_ptr<Subscriber>> subs;
  std::map<std::string, size_t> streams_by_client;
  bool stopping = false;
  std::atomic<bool> thread_ended{false};
  std::once_flag stop_once;
  std::mutex calls_mu;
  std::multiset<std::string> calls;  // ids of calls in flight, cancelled when the server stops
  std::set<std::string> early_cancels;
  bridge::Dispatcher dispatcher;  // last: destroyed first, cancelling and waiting for calls

  bool host_ok(const httplib::Request& req) const {
    std::string host = req.get_header_value("Host");
    return host == format("127.0.0.1:%d", {port}) || host == format("localhost:%d", {port});
  }
  bool origin_ok(const httplib::Request& req) const {
    if (!req.has_header("Origin")) return true;  // scripts and same-origin GETs send none
    std::string origin = req.get_header_value("Origin");
    return origin == format("http://127.0.0.1:%d", {port}) || origin == format("http://localhost:%d", {port});
  }
  bool token_ok(const httplib::Request& req) const {
    if (req.has_header("X-Tessaro-Token")) return same_secret(req.get_header_value("X-Tessaro-Token"), token);
    std::string c = cookie_value(req.get_header_value("Cookie"), cookie_name);
    return !c.empty() && same_secret(c, token);
  }

  void serve_file(const httplib::Request& req, httplib::Response& res) {
    if (req.has_param("token")) {
      if (!same_secret(req.get_param_value("token"), token)) {
        answer_json(res, 401, {{"error", "invalid token"}});
        return;
      }
      // Keep the token out of the address bar and history: it lives in the cookie now.
      res.set_header("Set-Cookie", cookie_name + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
      res.set_redirect("/", 303);
      return;
    }
    auto asset = find_asset(req.path);
    if (!asset) {
      res.status = 404;
      res.set_content("not found", "text/plain; charset=utf-8");
      return;
    }
    res.set_header("X-Content-Type-Options", "nosniff");
    if (asset->mime.starts_with("text/html")) {
      // The runtime settings must exist before the page's own scripts run.
      // The page reaches the cloud through this server, on the address it was opened with
      // (Host was checked), so an ordinary browser never meets the cloud's certificate.
      json config = browser_page_config(runtime, "http://" + req.get_header_value("Host") + kCloudPrefix);
      std::string page(asset->data);
      std::string tag = "<script>" + config_script(config) + "</script>";
      size_t head = page.find("<head>");
      page.insert(head == std::string::npos ? 0 : head + 6, tag);
      res.set_header("Cache-Control", "no-store");
      send_bytes(res, std::move(page), asset->mime);
      return;
    }
    std::string etag = asset_etag(asset->data);
    // Vite names its built files by their content: a name never gets other bytes.
    bool hashed = req.path.starts_with("/assets/");
    res.set_header("ETag", etag);
    res.set_header("Cache-Control", hashed ? "public, max-age=31536000, immutable" : "no-cache");
    if (etag_matches(req.get_header_value("If-None-Match"), etag)) {
      res.status = 304;
      return;
    }
    send_view(res, asset->data, asset->mime);
  }

  void handle_call(const httplib::Request& req, httplib::Response& res) {
    auto call = bridge::decode_call_request(req.body);
    if (!call) return answer_json(res, 400, {{"error", call.error()}});
    const json& method = call->method;
    const json& args = call->args;
    const std::string& id = call->call_id;
    auto promise = std::make_shared<std::promise<bridge::CallOutcome>>();
    auto fut = promise->get_future();
    {
      // Under the lock, so a cancel is either seen here or finds the call registered.
      std::lock_guard lock(calls_mu);
      calls.insert(id);
      dispatcher.start(id, method, args, [promise](bridge::CallOutcome out) { promise->set_value(std::move(out)); });
      if (!id.empty() && early_cancels.erase(id)) dispatcher.cancel(id);
    }
    auto out = fut.get();
    {
      std::lock_guard lock(calls_mu);
      calls.erase(calls.find(id));
    }
    if (out.ok()) return answer_json(res, 200, {{"result", out.result}});
    answer_json(res, 200, {{"error", out.error}});
  }

  void handle_cancel(const httplib::Request& req, httplib::Response& res) {
    auto body = parse_json(req.body);
    if (!body || !body->is_object() || !body->contains("callId") || !(*body)["callId"].is_string())
      return answer_json(res, 400, {{"error", "callId must be a string"}});
    std::string id = (*body)["callId"].get<std::string>();
    {
      // The cancel may overtake its call on another connection: remember it for a while.
      std::lock_guard lock(calls_mu);
      if (calls.count(id)) {
        dispatcher.cancel(id);
      } else if (!id.empty()) {
        if (early_cancels.size() >= kMaxEarlyCancels) early_cancels.erase(early_cancels.begin());
        early_cancels.insert(id);
      }
    }
    answer_json(res, 200, json::object());
  }

  void handle_events(const httplib::Request& req, httplib::Response& res) {
    auto sub = std::make_shared<Subscriber>();
    std::string client = req.remote_addr;
    {
      std::lock_guard lock(subs_mu);
      if (stopping) return answer_json(res, 503, {{"error", "shutting down"}});
      if (streams_by_client[client] >= kMaxStreamsPerClient)
        return answer_json(res, 429, {{"error", "too many event streams"}});
      ++streams_by_client[client];
      subs.push_back(sub);
    }
    sub->queue.push_back(": connected\n\n");
    res.set_header("Cache-Control", "no-store");
    // A stream ends only when the server stops; its connection is not kept for reuse then.
    res.set_header("Connection", "close");
    res.set_chunked_content_provider(
        "text/event-stream",
        [sub](size_t, httplib::DataSink& sink) {
          std::unique_lock lock(sub->mu);
          if (sub->queue.empty() && !sub->closed) {
            if (!sub->cv.wait_for(lock, kHeartbeat, [&] { return !sub->queue.empty() || sub->closed; })) {
              sub->queue.push_back(": ping\n\n");  // finds a browser that went away
            }
          }
          if (sub->closed) {
            sink.done();
            return true;
          }
          std::deque<std::string> out;
          out.swap(sub->queue);
          lock.unlock();
          for (auto& chunk : out)
            if (!sink.write(chunk.data(), chunk.size())) return false;
          return true;
        },
        [this, sub, client](bool) {
          std::lock_guard lock(subs_mu);
          subs.remove(sub);
          if (--streams_by_client[client] == 0) streams_by_client.erase(client);
        });
  }

  void emit(const std::string& name, const json& data) {
    std::string frame = "event: " + name + "\ndata: " + data.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n";
    std::lock_guard lock(subs_mu);
    for (auto& sub : subs) {
      std::lock_guard l(sub->mu);
      if (sub->queue.size() >= kMaxQueuedEvents) sub->queue.pop_front();
      sub->queue.push_back(frame);
      sub->cv.notify_one();
    }
  }

  void handle_answer(const httplib::Request& req, httplib::Response& res) {
    auto body = parse_json(req.body);
    if (!body || !body->is_object() || !body->contains("id") || !(*body)["id"].is_string())
      return answer_json(res, 400, {{"error", "id must be a string"}});
    auto done = chooser->answer((*body)["id"].get<std::string>(), body->value("paths", json::array()));
    if (!done) return answer_json(res, 400, {{"error", done.error().text()}});
    answer_json(res, 200, json::object());
  }

  void handle_list(const httplib::Request& req, httplib::Response& res) {
    auto listing = list_folder(req.get_param_value("path"), home);
    if (!listing) return answer_json(res, 400, {{"error", listing.error().text()}});
    answer_json(res, 200, *listing);
  }

  void stop() {
    std::call_once(stop_once, [&] {
      // Dialogs waiting for a page that will never answer now end as cancelled.
      chooser->close();
      {
        std::lock_guard lock(subs_mu);
        stopping = true;
        for (auto& sub : subs) {
          std::lock_guard l(sub->mu);
          sub->closed = true;
          sub->cv.notify_one();
        }
      }
      {
        std::lock_guard lock(calls_mu);
        for (auto& id : calls) dispatcher.cancel(id);
      }
      if (cloud) cloud->stop();
      server.stop();
      if (thread.joinable()) thread.join();
    });
  }
};

BrowserServer::BrowserServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BrowserServer::~BrowserServer() { stop(); }

Result<std::shared_ptr<BrowserServer>> BrowserServer::start(const bridge::MethodTable& table, Options opts) {
  auto impl = std::make_unique<Impl>(table);
  Impl* s = impl.get();
  s->runtime = std::move(opts.runtime);
  s->home = opts.home;
  if (s->home.empty()) {
    auto home = platform::home_dir();
    s->home = home ? home->string() : "/";
  }
  s->uploads = opts.uploads;
  if (s->uploads.empty()) {
    auto dir = uploads_dir();
    s->uploads = dir ? *dir : platform::temp_dir() / "tessaro-uploads";
  }
  if (auto proxy = CloudProxy::create(s->runtime.cloud_url, s->runtime.ca_file)) s->cloud = *proxy;
  s->chooser = std::make_shared<BrowserChooser>([s](const std::string& n, const json& d) { s->emit(n, d); }, s->home);
  s->token = opts.token;
  if (s->token.empty()) {
    auto bytes = random_bytes(32);
    if (!bytes) return fail(errorf("cannot make a token: %w", {bytes.error()}));
    s->token = hex_encode(*bytes);
  }
  s->server.new_task_queue = [] { return new GrowingPool(kMaxWorkers); };
  s->server.set_keep_alive_timeout(kIdleSeconds);
  // Uploads stream to disk and check their own cap; every other body is held to
  // kMaxBodyBytes: by its length before it is read (below), or while a chunked one arrives.
  s->server.set_payload_max_length(kMaxUploadBytes);
  s->server.set_pre_routing_handler([s](const httplib::Request& req, httplib::Response& res) {
    if (!s->host_ok(req)) {
      answer_json(res, 403, {{"error", "wrong host"}});
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.path.starts_with("/bridge/") || req.path.starts_with("/cloud/")) {
      if (!s->origin_ok(req)) {
        answer_json(res, 403, {{"error", "origin not allowed"}});
        return httplib::Server::HandlerResponse::Handled;
      }
      if (!s->token_ok(req)) {
        answer_json(res, 401, {{"error", "missing or invalid token"}});
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    if (req.path != "/bridge/upload" && req.get_header_value<uint64_t>("Content-Length") > kMaxBodyBytes) {
      res.set_header("Connection", "close");
      answer_json(res, 413, {{"error", "request body too large"}});
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  s->server.Post("/bridge/call", capped([s](const httplib::Request& req, httplib::Response& res) { s->handle_call(req, res); }));
  s->server.Post("/bridge/cancel", capped([s](const httplib::Request& req, httplib::Response& res) { s->handle_cancel(req, res); }));
  s->server.Get("/bridge/events", [s](const httplib::Request& req, httplib::Response& res) { s->handle_events(req, res); });
  s->server.Get("/bridge/dialog/pending", [s](const httplib::Request&, httplib::Response& res) {
    answer_json(res, 200, {{"requests", s->chooser->pending()}});
  });
  s->server.Post("/bridge/dialog/answer", capped([s](const httplib::Request& req, httplib::Response& res) { s->handle_answer(req, res); }));
  s->server.Get("/bridge/fs/list", [s](const httplib::Request& req, httplib::Response& res) { s->handle_list(req, res); });
  add_media_route(s->server, opts.media);
  s->server.Post("/bridge/upload", [s](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    handle_upload(req, res, reader, s->uploads);
  });
  auto cloud = [s](const httplib::Request& req, httplib::Response& res) {
    if (!s->cloud) return answer_json(res, 502, {{"error", "no usable cloud address: " + s->runtime.cloud_url}});
    s->cloud->handle(req, res, kCloudPrefix, req.get_header_value("Host"));
  };
  s->server.Get("/cloud/.*", cloud);
  s->server.Post("/cloud/.*", capped(cloud));
  s->server.Put("/cloud/.*", capped(cloud));
  s->server.Patch("/cloud/.*", capped(cloud));
  s->server.Delete("/cloud/.*", capped(cloud));
  s->server.Get("/bridge/.*", [](const httplib::Request&, httplib::Response& res) { answer_json(res, 404, {{"error", "not found"}}); });
  s->server.Get(".*", [s](const httplib::Request& req, httplib::Response& res) { s->serve_file(req, res); });
  // A body sent to no route would otherwise be read whole before the 404: it is left unread.
  auto nowhere = [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader&) {
    res.set_header("Connection", "close");
    answer_json(res, 404, {{"error", "not found"}});
  };
  s->server.Post(".*", nowhere);
  s->server.Put(".*", nowhere);
  s->server.Patch(".*", nowhere);
  s->server.Delete(".*", nowhere);

  // cpp-httplib listens with a backlog of 5: a burst of connections (a page opening several at
  // once) would see connection attempts dropped and retried a second later. The listening
  // socket is kept here so the backlog can be raised once it listens.
  int listening = -1;
  s->server.set_socket_options([&listening](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listening = sock;
  });
  if (opts.port < 0 || opts.port > 65535) return fail(format("invalid port %d", {opts.port}));
  bool bound = opts.port != 0 && s->server.bind_to_port("127.0.0.1", opts.port);
  if (bound) {
    s->port = opts.port;
  } else if (opts.port == 0 || opts.any_port_if_busy) {
    s->port = s->server.bind_to_any_port("127.0.0.1");
    if (s->port <= 0) return fail("cannot listen on 127.0.0.1");
  } else {
    return fail(format("cannot listen on 127.0.0.1:%d", {opts.port}));
  }
  if (listening >= 0) ::listen(listening, SOMAXCONN);
  s->cookie_name = format("tessaro_token_%d", {s->port});
  s->thread = std::thread([s] {
    s->server.listen_after_bind();
    s->thread_ended = true;
  });
  // A stop() before the accept loop runs would be lost (the server only stops a loop that is
  // running) and leave stop() waiting for the thread for ever; so start() returns once it runs.
  // The socket already listens, so nothing a client sends is lost meanwhile.
  auto server = std::shared_ptr<BrowserServer>(new BrowserServer(std::move(impl)));
  while (!s->server.is_running()) {
    if (s->thread_ended) {
      server->stop();
      return fail(format("cannot serve on 127.0.0.1:%d", {s->port}));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return server;
}

int BrowserServer::port() const { return impl_->port; }
const std::string& BrowserServer::token() const { return impl_->token; }
std::string BrowserServer::url() const { return format("http://127.0.0.1:%d/?token=%s", {impl_->port, impl_->token}); }
void BrowserServer::emit(const std::string& name, const json& data) { impl_->emit(name, data); }
void BrowserServer::stop() { impl_->stop(); }
std::shared_ptr<Dialogs> BrowserServer::dialogs() const { return impl_->chooser; }

}  // namespace tessaro::shell
