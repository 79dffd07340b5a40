#pragma once
// The window's songs over HTTP on 127.0.0.1. WebKitGTK's media player (GStreamer) refuses a
// custom scheme: measured with 2.50, an app:// address fails with "protocol app not allowed",
// and with that check lifted no GStreamer source reads the scheme. It reads http addresses
// with range requests and seeks through them, so the window's page plays its songs from here:
//   GET /media/<token>/<handle>   the registered song's bytes, with ranges (media_route.h)
// The per-launch token in the path and the Host check keep other local pages and processes out.
#include <memory>
#include <string>
#include <thread>

#include "app/media_registry.h"
#include "base/error.h"

namespace httplib {
class Server;
}

namespace tessaro::shell {

class MediaServer {
 public:
  // Serves on a free port of 127.0.0.1 and makes the registry hand out this server's addresses.
  static Result<std::unique_ptr<MediaServer>> start(std::shared_ptr<app::MediaRegistry> media);
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  std::string base() const { return base_; }  // http://127.0.0.1:P/media/<token>/

 private:
  MediaServer() = default;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::string base_;
};

}  // namespace tessaro::shell
