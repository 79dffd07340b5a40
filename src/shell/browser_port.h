#pragma once
// Browser mode keeps its port from one run to the next: the page's origin, and with it the
// browser's local storage (the sign-in among it) and an open tab's address, survive a restart.
// The port lives in <user config>/TessaroEditor/browser.json as {"port": N}.
#include <filesystem>
#include <memory>

#include "base/error.h"
#include "shell/browser_server.h"

namespace tessaro::shell {

Result<std::filesystem::path> browser_settings_path();
// 0 when none is stored or the file is not one of ours.
int remembered_port();
Result<> remember_port(int port);

// Starts on the remembered port when it is free, else on any free port, and remembers the
// port it got. opts.port is ignored.
Result<std::shared_ptr<BrowserServer>> start_on_remembered_port(const bridge::MethodTable& table,
                                                                 BrowserServer::Options opts);

}  // namespace tessaro::shell
