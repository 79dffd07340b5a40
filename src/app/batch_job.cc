/*
 * Wraps one process group as a job that can be ended once and asked about from several threads.
 * create makes the group, a starting tool joins it through group_id, and assign then checks that
 * it did. Either close or terminate ends it, after which the job holds no group. The job's own
 * mutex guards the group pointer.
 */
#include "app/batch_job.h"

#include "base/file.h"
#include "base/text.h"

namespace tessaro::app {

Result<std::shared_ptr<CliBatchJob>> CliBatchJob::create() {
  auto group = platform::ProcessGroup::create();
  if (!group) return fail(errorf("create job object: %w", {group.error()}));
  auto job = std::make_shared<CliBatchJob>();
  job->group_ = std::move(*group);
  return job;
}

int CliBatchJob::group_id() {
  std::lock_guard l(mu_);
  return group_ ? group_->id() : 0;
}

Result<> CliBatchJob::assign(const platform::Process* process) {
  if (process == nullptr) return fail("CLI process is not running");
  std::lock_guard l(mu_);
  if (!group_) return fail(errorf("assign CLI process to job object: %w", {Error("the job is closed")}));
  // Moves nothing: it looks the process up by its ID in the group it should have joined at spawn.
  // A system error selects the "open" wording, any other error the "assign" wording.
  if (auto r = group_->check_member(process->pid()); !r) {
    const bool gone = r.error().is<SysErrno>();
    return fail(errorf(gone ? "open CLI process for job assignment: %w" : "assign CLI process to job object: %w",
                       {r.error()}));
  }
  return {};
}

Result<> CliBatchJob::close() {
  std::lock_guard l(mu_);
  if (!group_) return {};
  auto r = group_->close();
  group_.reset();
  if (!r) return fail(errorf("close CLI job: %w", {r.error()}));
  return {};
}

Result<> CliBatchJob::terminate() {
  // Needed besides the batch lock, because the stream task closes the job without holding that
  // one.
  std::lock_guard l(mu_);
  if (!group_) return fail("CLI job is already terminated");
  auto r = group_->close();
  group_.reset();
  if (!r) return fail(errorf("terminate CLI job: %w", {r.error()}));
  return {};
}

Result<> terminate_cli_batch(CliBatchJob* job) {
  if (job == nullptr) return fail("CLI job is not running");
  return job->terminate();
}

void close_cli_batch_job(CliBatchJob* job, const std::string& label, const LogFn& log) {
  if (job == nullptr) return;
  constexpr int kAttempts = 3;
  std::optional<Error> last;
  for (int i = 0; i < kAttempts; ++i) {
    auto r = job->close();
    if (r) return;
    last = r.error();
  }
  if (log) log(format("[pdbg] cli_batch: %s cleanup failed after %d attempts: %v", {label, kAttempts, *last}));
}

}  // namespace tessaro::app
