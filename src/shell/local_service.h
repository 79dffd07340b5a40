#pragma once
// The editor's own local service. An editor installed from the package has no cloud of its
// own to talk to: when no address is configured (TESSARO_CLOUD_URL, from the environment or a
// settings file), it starts `tessaro-localcloud serve` on loopback with the user's data folder,
// points the process's cloud, release and CA settings at it, and stops it when it ends. The
// child also dies with the editor (PR_SET_PDEATHSIG), so a crash leaves no service behind.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tessaro::shell {

struct LocalServiceOptions {
  std::filesystem::path program;   // tessaro-localcloud
  std::filesystem::path data_dir;  // created and seeded by the service on first use
  std::filesystem::path log_file;  // its standard output and error, truncated at each start
  std::filesystem::path releases;  // empty: none served
  std::chrono::milliseconds start_timeout{60000};
};

class LocalService {
 public:
  // Starts the service and waits for its "listening" line.
  static Result<std::unique_ptr<LocalService>> start(const LocalServiceOptions& opts);
  // Asks the service to stop (SIGTERM), and kills it when it has not ended in a few seconds.
  ~LocalService();
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  const std::string& url() const { return url_; }
  std::filesystem::path ca_file() const { return data_dir_ / "ca.pem"; }
  int pid() const;

 private:
  struct Impl;
  explicit LocalService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::string url_;
  std::filesystem::path data_dir_;
};

// Where the editor finds the service's program: beside its own executable (the package's
// /usr/bin, or the build tree's src/localcloud), else on PATH.
std::optional<std::filesystem::path> find_local_service_program(const std::filesystem::path& editor_exe);

// What the start-up decided, for the editor log once it is open.
struct CloudChoice {
  std::unique_ptr<LocalService> service;  // set when the editor started its own
  std::vector<std::string> log_lines;
};

// With TESSARO_CLOUD_URL set (non-blank), nothing happens: the configured address is used.
// Otherwise the local service is started with the per-user data folder
// (<local app data>/tessaro/localcloud) and its log beside the editor log, and
// TESSARO_CLOUD_URL, TESSARO_CA_FILE and (unless set) TESSARO_RELEASES_URL name it. Call before
// any thread reads the environment. A service that cannot start is logged; the editor then
// runs on the build's default address. TESSARO_LOCALCLOUD_RELEASES names a release folder the
// service serves.
CloudChoice use_configured_or_local_cloud();

}  // namespace tessaro::shell
