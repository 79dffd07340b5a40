#pragma once
// One editor window per user: the first window listens on a Unix socket in the user's runtime
// folder ($XDG_RUNTIME_DIR, private to the user); a later launch hands its songs to it and
// ends. Both sides check that the peer runs as the same user (SO_PEERCRED). Without a runtime
// folder each launch opens its own window.
//
// The message is one JSON array of absolute paths (in the text form of byte strings,
// base/byte_text.h) and a line break; the answer "ok" and a
// line break once the running editor has taken them.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace tessaro::shell {

// $XDG_RUNTIME_DIR/tessaro-editor.sock; empty without a runtime folder.
std::filesystem::path instance_socket_path();

// Sends the paths to the editor that listens on `socket`; true once it has taken them. False
// when none listens (or a stale socket file remains), or it is another user's.
bool hand_to_running_instance(const std::filesystem::path& socket, const std::vector<std::string>& paths);

class InstanceServer {
 public:
  using OnOpen = std::function<void(std::vector<std::string>)>;
  // Listens on `socket` (a stale file from a crashed editor is replaced); fails when another
  // editor listens there. on_open runs on the server's own thread.
  static Result<std::unique_ptr<InstanceServer>> listen(const std::filesystem::path& socket, OnOpen on_open);
  ~InstanceServer();  // stops listening and removes the socket file
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

 private:
  struct Impl;
  explicit InstanceServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaro::shell
