#pragma once
// Starting and stopping the batch tool: the checks, the version gates and upgrade, the
// command line, word list and environment, and the start itself under the batch lock, with
// the run's three tasks (standard-input writer, output and error readers) after it.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/batch_command.h"
#include "app/batch_host.h"
#include "app/batch_registry.h"

namespace tessaro::app {

class BatchController {
 public:
  BatchController(BatchRegistry& registry, BatchHost& host) : reg_(registry), host_(host) {}
  // Aborts a run still going and waits for every task this controller started.
  ~BatchController();
  BatchController(const BatchController&) = delete;
  BatchController& operator=(const BatchController&) = delete;

  // SpawnCLIBatch: returns once the tool has started; every failure also sends the run's
  // "cli:batch:exit" with code -2.
  Result<> spawn(const std::vector<std::string>& inputs, const std::string& api_key, const std::string& base_url,
                 const CLICleanOptions& options, const std::string& run_id);
  // AbortCLIBatch.
  Result<> abort();

  // The abort itself (also the shutdown hook's): the run it acted on and the termination's
  // error, if any.
  struct AbortOutcome {
    std::string run_id;
    std::optional<Error> error;
  };
  AbortOutcome abort_running();

  // Waits until the tasks of every run started so far have ended.
  void wait_idle();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  Result<> start(const std::vector<std::string>& inputs, const std::string& api_key, const std::string& base_url,
                 const CLICleanOptions& options, const std::string& run_id);
  Result<> fail_spawn(const std::string& run_id, Error e);
  void send_exit(const std::string& run_id, long long code);
  void add_task(std::function<void()> fn);

  BatchRegistry& reg_;
  BatchHost& host_;
  std::mutex tasks_mu_;
  std::vector<Task> tasks_;
};

}  // namespace tessaro::app
