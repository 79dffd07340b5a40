/*
 * Starts a child service program when no cloud address is configured and publishes its address
 * through environment variables. use_configured_or_local_cloud finds the program, starts it and
 * sets the variables, so it has to run before load_runtime_config reads them. LocalService::start
 * spawns the child and gives each output stream a reader thread; the stdout reader passes the
 * address back through a promise. Both readers share one log under a mutex, and the destructor
 * ends the child before it joins them.
 */
#include "shell/local_service.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "app/editor_log.h"
#include "base/files.h"
#include "base/text.h"
#include "platform/env.h"
#include "platform/folders.h"
#include "platform/process.h"

namespace tessaro::shell {

namespace fs = std::filesystem;

// The reader threads keep a raw pointer to this object, so stop() has to join them before it is
// freed.
struct LocalService::Impl {
  std::unique_ptr<platform::Process> proc;
  std::FILE* log = nullptr;
  std::mutex log_mu;
  std::thread out_reader, err_reader;

  void write(std::string_view text) {
    std::lock_guard lock(log_mu);
    if (!log) return;
    std::fwrite(text.data(), 1, text.size(), log);
    std::fflush(log);
  }

  // Copies one of the child's streams into the log until it ends; `line` sees each line first.
  template <typename Read, typename OnLine>
  static void pump(Read read, Impl* self, OnLine on_line) {
    // Holds the text after the last newline, since a read can end mid-line: "listen" and then "ing
    // x\n" reach on_line as one "listening x". A last line without a newline goes to the log but
    // not to on_line.
    std::string pending;
    char buf[4096];
    for (;;) {
      auto n = read(buf, sizeof buf);
      if (!n || *n == 0) break;
      self->write(std::string_view(buf, *n));
      pending.append(buf, *n);
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        on_line(pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
    }
    // Tells on_line that no more lines come; start() needs this to notice a child that ended
    // before it was listening.
    on_line(std::nullopt);
  }

  void stop() {
    if (proc) {
      ::kill(proc->pid(), SIGTERM);
      // wait() is called without a time limit, so it runs on another thread that this one can
      // time. After five seconds kill() ends the child, and get() returns once wait() has.
      auto waited = std::async(std::launch::async, [p = proc.get()] { return p->wait(); });
      if (waited.wait_for(std::chrono::seconds(5)) != std::future_status::ready) proc->kill();
      waited.get();
    }
    // The readers use proc and log until the streams end, so they are joined before either is
    // released.
    if (out_reader.joinable()) out_reader.join();
    if (err_reader.joinable()) err_reader.join();
    proc.reset();
    std::lock_guard lock(log_mu);
    if (log) std::fclose(log);
    log = nullptr;
  }
};

LocalService::LocalService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LocalService::~LocalService() {
  if (impl_) impl_->stop();
}

int LocalService::pid() const { return impl_ && impl_->proc ? impl_->proc->pid() : -1; }

Result<std::unique_ptr<LocalService>> LocalService::start(const LocalServiceOptions& opts) {
  auto impl = std::make_unique<Impl>();
  if (!opts.log_file.empty()) {
    if (auto r = make_dirs(opts.log_file.parent_path(), 0700); !r) return fail(r.error());
    // The "e" makes the descriptor close-on-exec, so the spawned child does not inherit it.
    impl->log = std::fopen(opts.log_file.c_str(), "we");
    if (!impl->log) return fail(format("cannot open the local service log %s", {opts.log_file.string()}));
  }
  if (auto r = make_dirs(opts.data_dir, 0700); !r) return fail(r.error());
  platform::SpawnOptions spawn;
  spawn.argv = {opts.program.string(), "serve", "--data", opts.data_dir.string()};
  if (!opts.releases.empty()) {
    spawn.argv.push_back("--releases");
    spawn.argv.push_back(opts.releases.string());
  }
  // Its own group, which also ties it to this process: it dies with the editor, crash or not.
  spawn.own_process_group = true;
  auto proc = platform::Process::spawn(spawn);
  if (!proc) return fail(proc.error());
  impl->proc = std::move(*proc);

  auto listening = std::make_shared<std::promise<std::string>>();
  auto heard = listening->get_future();
  Impl* raw = impl.get();
  impl->out_reader = std::thread([raw, listening] {
    bool told = false;
    Impl::pump([raw](char* b, size_t n) { return raw->proc->read_stdout(b, n); }, raw,
               [&](const std::optional<std::string>& line) {
                 // A promise takes one value and a second set_value would throw, so nothing more
                 // is reported once told is set. The thread still reads on, to feed the log and
                 // keep the child from blocking on a full pipe.
                 if (told) return;
                 if (!line) {
                   told = true;
                   listening->set_value("");
                 } else if (line->starts_with("listening ")) {
                   told = true;
                   // The prefix is 10 characters with its space: "listening abc" gives "abc".
                   listening->set_value(line->substr(10));
                 }
               });
  });
  impl->err_reader = std::thread([raw] {
    Impl::pump([raw](char* b, size_t n) { return raw->proc->read_stderr(b, n); }, raw,
               [](const std::optional<std::string>&) {});
  });
  // Wrapped before the wait so that a failed return below runs the destructor, which stops the
  // child and joins the threads; destroying a std::thread that is still joinable would terminate
  // the editor.
  std::unique_ptr<LocalService> service(new LocalService(std::move(impl)));
  service->data_dir_ = opts.data_dir;
  if (heard.wait_for(opts.start_timeout) != std::future_status::ready) {
    return fail(format("the local service did not start within %d s; see %s",
                       {static_cast<int>(opts.start_timeout.count() / 1000), opts.log_file.string()}));
  }
  std::string url = heard.get();
  if (url.empty()) return fail(format("the local service ended at start; see %s", {opts.log_file.string()}));
  service->url_ = url;
  return service;
}

std::optional<fs::path> find_local_service_program(const fs::path& editor_exe) {
  const char* name = "tessaro-localcloud";
  const fs::path dir = editor_exe.parent_path();
  for (const fs::path& p : {dir / name, dir / "localcloud" / name}) {
    std::error_code ec;
    if (fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0) return p;
  }
  if (auto found = platform::look_path(name, platform::getenv_opt("PATH").value_or(""))) return *found;
  return std::nullopt;
}

CloudChoice use_configured_or_local_cloud() {
  CloudChoice choice;
  if (!trim(platform::getenv_opt("TESSARO_CLOUD_URL").value_or("")).empty()) return choice;
  auto exe = platform::executable_path();
  auto program = find_local_service_program(exe ? *exe : fs::path());
  if (!program) {
    choice.log_lines.push_back("[startup] no cloud address is configured and tessaro-localcloud was not found");
    return choice;
  }
  auto data = platform::local_app_data_dir();
  auto logs = editor_log_dir();
  if (!data || !logs) {
    choice.log_lines.push_back(format("[startup] the local service has no folder: %v", {data ? logs.error() : data.error()}));
    return choice;
  }
  LocalServiceOptions opts;
  opts.program = *program;
  opts.data_dir = *data / "tessaro" / "localcloud";
  opts.log_file = *logs / "localcloud.log";
  opts.releases = std::string(trim(platform::getenv_opt("TESSARO_LOCALCLOUD_RELEASES").value_or("")));
  auto started = LocalService::start(opts);
  if (!started) {
    choice.log_lines.push_back(format("[startup] the local service did not start: %v", {started.error()}));
    return choice;
  }
  // This refers into the service object, which stays in place when the unique_ptr moves into
  // choice below.
  const std::string& url = (*started)->url();
  platform::setenv_value("TESSARO_CLOUD_URL", url, true);
  platform::setenv_value("TESSARO_CA_FILE", (*started)->ca_file().string(), true);
  if (trim(platform::getenv_opt("TESSARO_RELEASES_URL").value_or("")).empty())
    platform::setenv_value("TESSARO_RELEASES_URL", url, true);
  choice.log_lines.push_back(format("[startup] local service at %s (data %s, log %s)",
                                    {url, opts.data_dir.string(), opts.log_file.string()}));
  choice.service = std::move(*started);
  return choice;
}

}  // namespace tessaro::shell
