#pragma once
// Browser mode: the interface and the bridge over HTTP on 127.0.0.1, for a local browser.
//   POST /bridge/call    {"callId", "method": id or qualified name, "args": [...]}
//                        -> 200 {"result": ...} or {"error": "text"}; transport problems are 4xx
//   POST /bridge/cancel  {"callId"}
//   GET  /bridge/events  Server-Sent Events: "event: <name>" and "data: <json>"
//   GET  /bridge/dialog/pending         file dialogs waiting for the page: {"requests": [...]}
//   POST /bridge/dialog/answer          {"id", "paths": [...]} (an empty list cancels)
//   GET  /bridge/fs/list?path=P         one folder for the in-page chooser (see folder_listing.h)
//   GET  /bridge/media/<handle>         a registered song's bytes, with ranges (see media_route.h)
//   POST /bridge/upload?name=N          a dropped file's bytes, to disk (see browser_upload.h)
//   *    /cloud/<rest>      the cloud service, forwarded (see cloud_proxy.h)
//   everything else      the embedded interface files
// Built files under /assets/ are named by their content and cached for good (ETag, 304); the
// entry page carries the runtime settings and is never cached. Nothing is compressed: on
// loopback it only costs time.
// The bridge and the cloud need the per-launch token (cookie set by opening /?token=T, or header
// X-Tessaro-Token); requests naming another Host or Origin are refused, so no other page in
// the user's browser can reach the backend.
#include <filesystem>
#include <memory>
#include <string>

#include "app/media_registry.h"
#include "base/error.h"
#include "bridge/dispatcher.h"
#include "bridge/events.h"
#include "bridge/method_table.h"
#include "shell/dialogs.h"
#include "shell/runtime_config.h"

namespace tessaro::shell {

class BrowserServer : public bridge::EventSink {
 public:
  struct Options {
    int port = 0;       // 0: any free port
    std::string token;  // empty: a fresh random one
    RuntimeConfig runtime;
    std::string home;  // where the in-page chooser starts; empty: the user's home folder
    std::shared_ptr<app::MediaRegistry> media;  // songs served under /bridge/media/; none: not served
    std::filesystem::path uploads;  // where dropped files land; empty: uploads_dir()
    bool any_port_if_busy = false;  // a taken port gives way to a free one instead of failing
  };

  // Binds 127.0.0.1 and starts serving on its own threads.
  static Result<std::shared_ptr<BrowserServer>> start(const bridge::MethodTable& table, Options opts);
  ~BrowserServer() override;

  int port() const;
  const std::string& token() const;
  std::string url() const;  // http://127.0.0.1:N/?token=T
  void emit(const std::string& name, const json& data) override;
  // The file dialogs of browser mode, answered by the page.
  std::shared_ptr<Dialogs> dialogs() const;
  // Ends event streams and stops serving; running calls are cancelled when the server goes.
  void stop();

  struct Impl;

 private:
  explicit BrowserServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaro::shell
