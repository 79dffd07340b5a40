#include "shell/media_server.h"

#include <httplib.h>

#include <atomic>
#include <chrono>

#include "app/editor_log.h"
#include "base/crypto.h"
#include "base/text.h"
#include "shell/media_route.h"

namespace tessaro::shell {

Result<std::unique_ptr<MediaServer>> MediaServer::start(std::shared_ptr<app::MediaRegistry> media) {
  if (!media) return fail("no media registry");
  auto token = random_hex(16);
  if (!token) return fail(errorf("cannot make a token: %w", {token.error()}));
  std::unique_ptr<MediaServer> s(new MediaServer());
  s->server_ = std::make_unique<httplib::Server>();
  int port = s->server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) return fail("cannot listen on 127.0.0.1");
  const std::string host = format("127.0.0.1:%d", {port});
  s->server_->Get(R"(/media/([0-9a-f]+)/([^/]*))", [media, token = *token, host](const httplib::Request& req,
                                                                                 httplib::Response& res) {
    // Another name for this address (a rebound DNS name) or a wrong token: nothing to see.
    if (req.get_header_value("Host") != host || !constant_time_equal(req.matches[1].str(), token)) {
      res.status = 404;
      return;
    }
    serve_media_request(*media, req.matches[2].str(), req, res);
    // How the web view fetches and seeks a song shows here.
    write_log(format("[media] window request range=%q status=%d content_range=%q",
                     {req.get_header_value("Range"), res.status, res.get_header_value("Content-Range")}));
  });
  s->base_ = format("http://%s/media/%s/", {host, *token});
  auto ended = std::make_shared<std::atomic<bool>>(false);
  httplib::Server* server = s->server_.get();
  s->thread_ = std::thread([server, ended] {
    server->listen_after_bind();
    *ended = true;
  });
  // A stop before the accept loop runs would be lost and leave the destructor waiting.
  while (!server->is_running()) {
    if (*ended) {
      s->thread_.join();
      return fail(format("cannot serve on %s", {host}));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  media->set_base(s->base_);
  return s;
}

MediaServer::~MediaServer() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tessaro::shell
