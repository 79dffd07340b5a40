#pragma once
// The batch job: the tool and every process it starts, in one process group that ends when
// the job is closed or terminated and, through the group's keeper, when the editor ends in
// any way. Texts are the job object's of the batch screen's contract.
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/log_fn.h"
#include "platform/process.h"
#include "platform/process_group.h"

namespace tessaro::app {

class CliBatchJob {
 public:
  // "create job object: %w".
  static Result<std::shared_ptr<CliBatchJob>> create();

  // The group a starting tool joins (0 once closed).
  int group_id();
  // Confirms the started tool is in the job: "CLI process is not running",
  // "open CLI process for job assignment: %w", "assign CLI process to job object: %w".
  Result<> assign(const platform::Process* process);
  // Ends every process of the job; nothing when already closed. "close CLI job: %w".
  Result<> close();
  // The abort: like close, but a closed job is an error ("CLI job is already terminated").
  Result<> terminate();

 private:
  std::mutex mu_;
  std::unique_ptr<platform::ProcessGroup> group_;  // none once closed
};

// "CLI job is not running" without a job, else the job's terminate.
Result<> terminate_cli_batch(CliBatchJob* job);
// Up to three closes in a row; when all fail, logs
// "[pdbg] cli_batch: <label> cleanup failed after 3 attempts: <error>".
void close_cli_batch_job(CliBatchJob* job, const std::string& label, const LogFn& log);

}  // namespace tessaro::app
