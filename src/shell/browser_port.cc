/*
 * Stores the browser server's port in a small JSON file and starts the server on it again. Reading
 * treats every failure as no stored port, while writing reports its errors to the caller.
 * start_on_remembered_port reads the port, starts the server, and writes back the port it got if
 * that differs.
 */
#include "shell/browser_port.h"

#include "app/editor_log.h"
#include "base/files.h"
#include "base/json.h"
#include "platform/folders.h"

namespace tessaro::shell {

Result<std::filesystem::path> browser_settings_path() {
  auto config = platform::user_config_dir();
  if (!config) return fail(config.error());
  return *config / "TessaroEditor" / "browser.json";
}

int remembered_port() {
  auto path = browser_settings_path();
  if (!path) return 0;
  auto text = read_file_limited(*path, 4096);
  if (!text) return 0;
  auto j = parse_json(*text);
  if (!j || !j->is_object()) return 0;
  auto it = j->find("port");
  // The value must be a JSON integer: "8080" in quotes or 8080.0 counts as none stored.
  if (it == j->end() || !it->is_number_integer()) return 0;
  auto port = it->get<long long>();
  return port > 0 && port <= 65535 ? static_cast<int>(port) : 0;
}

Result<> remember_port(int port) {
  auto path = browser_settings_path();
  if (!path) return fail(path.error());
  // The folder and the file are for the owner only.
  if (auto r = make_dirs(path->parent_path(), 0700); !r) return r;
  ordered_json j;
  j["port"] = port;
  return replace_file(*path, j.dump(), 0600);
}

Result<std::shared_ptr<BrowserServer>> start_on_remembered_port(const bridge::MethodTable& table,
                                                                 BrowserServer::Options opts) {
  // With nothing stored this is 0, which makes the server bind any free port.
  opts.port = remembered_port();
  opts.any_port_if_busy = true;
  auto server = BrowserServer::start(table, std::move(opts));
  if (!server) return server;
  // An unchanged port is not written again.
  if ((*server)->port() != remembered_port()) {
    // Not being able to remember only costs the next run its old address.
    if (auto r = remember_port((*server)->port()); !r) write_log("[startup] cannot remember the browser port: " + r.error().text());
  }
  return server;
}

}  // namespace tessaro::shell
