/*
 * Runs one batch from request to exit: start reserves the run ID, finds and if needed upgrades the
 * tool, builds its arguments, word file and environment, then spawns and registers it under the
 * batch lock. Two tasks take over from there, one feeding standard input, the other running
 * stream_cli_batch, which reports the exit and clears the registration. A failure before that goes
 * through fail_spawn, which drops the run's markers and sends the exit event. An abort either ends
 * the registered run or marks a pending one, and start reads that mark just before it spawns.
 */
#include "app/batch_controller.h"

#include "app/batch_stream.h"
#include "base/file.h"
#include "base/semver.h"
#include "base/text.h"
#include "platform/env.h"
#include "platform/folders.h"

namespace tessaro::app {

namespace {

// From this version on the input paths go through standard input instead of the command line.
constexpr const char* kStdinVersion = "0.2.5";
// Below this version an upgrade is tried, but a failed upgrade alone does not stop the run; only a
// feature gate does.
constexpr const char* kBatchVersion = "0.2.25";

struct FeatureGate {
  const char* feature;
  const char* minimum;
};

// At most one gate applies: the first of these.
std::optional<FeatureGate> feature_gate(const CLICleanOptions& o, bool ai_on) {
  // The gates run from the highest minimum to the lowest, so a version that passes the first match
  // also meets those after it. A new gate has to keep that order.
  if (o.effect == "instrumental") return FeatureGate{"Instrumental", "0.2.20"};
  if (o.output_suffix) return FeatureGate{"Batch export filename settings", "0.2.19"};
  if (ai_on) return FeatureGate{"AI review", "0.2.12"};
  return std::nullopt;
}

// Runs fn when the scope ends unless dismissed.
template <class Fn>
class OnExit {
 public:
  explicit OnExit(Fn fn) : fn_(std::move(fn)) {}
  ~OnExit() {
    if (armed_) fn_();
  }
  void dismiss() { armed_ = false; }

 private:
  Fn fn_;
  bool armed_ = true;
};

}  // namespace

BatchController::~BatchController() {
  // The stream task ends only when the tool's output does, so joining without an abort could wait
  // for the whole batch. When the tasks are already done there is nothing to abort.
  bool busy = false;
  {
    std::lock_guard l(tasks_mu_);
    for (auto& t : tasks_) busy = busy || !t.done->load();
  }
  if (busy) (void)abort_running();
  wait_idle();
}

void BatchController::wait_idle() {
  std::vector<Task> tasks;
  {
    std::lock_guard l(tasks_mu_);
    // The list is taken out under the lock and joined outside it, so add_task is not blocked for
    // the length of a run. Tasks added after the swap are not waited for.
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.join();
}

void BatchController::add_task(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([fn = std::move(fn), done] {
    fn();
    // Set as the thread's last step, so the join that add_task makes while holding tasks_mu_
    // returns almost at once.
    done->store(true);
  });
  std::lock_guard l(tasks_mu_);
  // Tasks of runs that have ended are joined here, so the list stays short.
  std::erase_if(tasks_, [](Task& old) {
    if (!old.done->load()) return false;
    old.thread.join();
    return true;
  });
  tasks_.push_back(Task{std::move(t), std::move(done)});
}

void BatchController::send_exit(const std::string& run_id, long long code) {
  reg_.emit_exit(run_id, code, [this](const std::string& name, const json& payload) {
    host_.emit_batch_event(name, payload);
  });
}

Result<> BatchController::fail_spawn(const std::string& run_id, Error e) {
  {
    auto held = reg_.lock();
    // Both markers are compared with this run's ID, because a start refused for a running or
    // pending batch must leave the other run's state alone.
    if (reg_.pending(held) == run_id) reg_.pending(held).clear();
    // A run aborted while pending may still fail on some other step first. Its mark would then
    // stay behind and refuse a later reserve with the same ID.
    if (reg_.aborted_pending(held) == run_id) reg_.aborted_pending(held).clear();
  }
  host_.log(format("[pdbg] cli_batch: batch spawn failed runId=%s: %v", {run_id, e}));
  // Sent after the block above has released the batch lock, since emit_exit takes that lock
  // itself.
  send_exit(run_id, -2);
  return fail(std::move(e));
}

Result<> BatchController::spawn(const std::vector<std::string>& inputs, const std::string& api_key,
                                const std::string& base_url, const CLICleanOptions& options,
                                const std::string& run_id) {
  if (auto r = start(inputs, api_key, base_url, options, run_id); !r) return fail_spawn(run_id, r.error());
  return {};
}

Result<> BatchController::start(const std::vector<std::string>& inputs, const std::string& api_key,
                                const std::string& base_url, const CLICleanOptions& o, const std::string& run_id) {
  if (inputs.empty()) return fail("no input files provided");
  if (api_key.empty()) return fail("Tessaro API key is required");
  if (!is_batch_effect(o.effect)) return fail(format("unsupported batch effect %q", {o.effect}));
  // The registry's markers use "" for "none", so an empty ID could never be told apart.
  if (run_id.empty()) return fail("a batch run ID is required");

  // Reserved before the tool lookup and a possible upgrade, so an abort during those steps finds a
  // pending run to mark.
  if (auto r = reg_.reserve(run_id); !r) return r;
  // Gives the reservation back on each early return below. clear_pending takes the batch lock,
  // which works because held lives in an inner block and is destroyed before this guard runs.
  OnExit unreserve([&] { reg_.clear_pending(run_id); });

  auto tool = host_.find_tool();
  if (!tool) return fail("CLI not installed. Click 'Install Tessaro CLI' in Settings first.");
  const bool ai_on = host_.ai_enabled();
  // A version that cannot be read counts as one too old for everything.
  std::string version = host_.tool_version(*tool).value_or("");
  bool use_stdin = is_version_at_least(version, kStdinVersion);
  const auto gate = feature_gate(o, ai_on);
  // Captures version by reference, so the same check gives a new answer once the upgrade has
  // replaced it.
  auto gate_passes = [&] { return !gate || is_version_at_least(version, gate->minimum); };

  // With the effect "instrumental", version 0.2.21 passes its gate but is below 0.2.25: an upgrade
  // is tried, and if it fails the run goes on. Version 0.2.18 misses the gate, so there a failed
  // upgrade ends the start.
  if (!use_stdin || !gate_passes() || !is_version_at_least(version, kBatchVersion)) {
    host_.emit("cli:install:status", "Upgrading CLI for batch support...");
    auto installed = host_.install_tool();
    if (!installed) {
      if (!gate_passes())
        return fail(errorf("%s requires CLI %s or newer, and the upgrade failed: %w",
                           {gate->feature, gate->minimum, installed.error()}));
      host_.emit("cli:install:status",
                 format("CLI upgrade failed, continuing with installed version: %v", {installed.error()}));
    } else {
      version = *installed;
      use_stdin = is_version_at_least(version, kStdinVersion);
      tool = host_.find_tool();
      if (!tool) return fail("could not locate the upgraded CLI");
      host_.emit("cli:install:status", "CLI upgraded successfully");
    }
    // A successful installation is not enough by itself: the version it reported must meet the
    // gate as well.
    if (!gate_passes()) return fail(format("%s requires CLI %s or newer", {gate->feature, gate->minimum}));
  }

  std::vector<std::string> argv = {tool->string()};
  for (auto& a : batch_arguments(inputs, o, use_stdin, ai_on)) argv.push_back(std::move(a));

  // This check also guarantees that bad_words holds a list whenever the block below dereferences
  // it.
  if (o.exclude_alcohol_references && !o.bad_words)
    return fail("the word list without alcohol references is unavailable");
  std::string words_path;
  // Holds words_path by reference. It is empty until the file exists, and remove_batch_temp_file
  // ignores an empty path.
  OnExit remove_words([&] { remove_batch_temp_file(words_path, [this](std::string_view l) { host_.log(l); }); });
  // An empty list normally passes no file. With alcohol references excluded the file is passed
  // even when empty, so the tool gets exactly the list given.
  if ((o.bad_words && !o.bad_words->empty()) || o.exclude_alcohol_references) {
    auto file = File::create_temp(platform::temp_dir(), "tessaro-badwords-*.txt");
    if (!file) return fail(errorf("failed to prepare batch bad-words list: %w", {file.error()}));
    words_path = file->path().string();
    std::string text;
    for (const auto& w : *o.bad_words) text += w + "\n";
    if (auto r = file->write_all(text); !r) {
      (void)file->close();
      return fail(errorf("failed to write batch bad-words list: %w", {r.error()}));
    }
    if (auto r = file->close(); !r) return fail(errorf("failed to close batch bad-words list: %w", {r.error()}));
    argv.insert(argv.end(), {"--badwords-file", words_path});
  }

  // The run's own context, not the call's: the tool outlives this call.
  Ctx run_ctx = Context::with_cancel(Context::background());
  const std::string base = base_url.empty() ? host_.default_base_url() : base_url;
  std::vector<std::string> entries = {"TESSARO_API_KEY=" + api_key, "TESSARO_API_BASE_URL=" + base,
                                      "TESSARO_CLIENT_SOURCE=desktop"};
  if (ai_on) {
    entries.push_back("TESSARO_AI_BASE_URL=" + host_.ai_base_url(base));
    entries.push_back("TESSARO_AI_MODEL=tessaro");
    entries.push_back("TESSARO_AI_INSTRUCTIONS=" + host_.ai_policy(o.exclude_alcohol_references));
    entries.push_back("TESSARO_AI_API_KEY=" + api_key);
  }
  if (o.max_song_minutes > 0) entries.push_back("TESSARO_MAX_SONG_MINUTES=" + std::to_string(o.max_song_minutes));
  if (auto ffmpeg = host_.ffmpeg_path()) entries.push_back("FFMPEG_PATH=" + ffmpeg->string());
  platform::SpawnOptions so;
  so.argv = std::move(argv);
  so.env = batch_environment(platform::environment_entries(), entries);

  platform::ChildPipes pipes;
  auto out = platform::Pipe::create();
  if (!out) return fail(errorf("failed to create stdout pipe: %w", {out.error()}));
  pipes.out = std::move(*out);
  auto err = platform::Pipe::create();
  if (!err) return fail(errorf("failed to create stderr pipe: %w", {err.error()}));
  pipes.err = std::move(*err);
  auto in = platform::Pipe::create();
  if (!in) return fail(errorf("failed to create stdin pipe: %w", {in.error()}));
  pipes.in = std::move(*in);
  auto made_job = CliBatchJob::create();
  if (!made_job) return fail(errorf("failed to prepare CLI process cleanup: %w", {made_job.error()}));
  std::shared_ptr<CliBatchJob> job = std::move(*made_job);
  const LogFn log = [this](std::string_view l) { host_.log(l); };

  std::shared_ptr<platform::Process> process;
  {
    // An abort waits here until this run is either registered or failed.
    auto held = reg_.lock();
    // Catches an abort that came during the lookup, upgrade or file steps. The check, the spawn
    // and the registration share one hold of the lock, so no abort can fall between them unseen.
    if (reg_.aborted_pending(held) == run_id) {
      reg_.aborted_pending(held).clear();
      reg_.pending(held).clear();
      pipes = {};
      close_cli_batch_job(job.get(), "aborted batch", log);
      return fail("batch was aborted before it started");
    }
    if (reg_.running(held).process) {
      pipes = {};
      close_cli_batch_job(job.get(), "duplicate batch", log);
      return fail("a batch is already running");
    }
    // The child joins the job's group as it starts; the assign call below only confirms the
    // membership.
    so.join_group = job->group_id();
    auto started = platform::Process::spawn(so, std::move(pipes));
    if (!started) {
      close_cli_batch_job(job.get(), "CLI start failure", log);
      return fail(errorf("failed to start CLI: %w", {started.error()}));
    }
    process = std::move(*started);
    if (auto r = job->assign(process.get()); !r) {
      process->kill();
      // Released before the wait, so reaping the killed tool does not hold up other users of the
      // batch lock.
      held.unlock();
      if (auto w = process->wait_checked(); !w)
        host_.log(format("[pdbg] cli_batch: reaping killed CLI after assignment failure failed: %v", {w.error()}));
      close_cli_batch_job(job.get(), "CLI process assignment failure", log);
      return fail(errorf("failed to assign CLI process cleanup: %w", {r.error()}));
    }
    // The weak pointer keeps the context from extending the process's life, and a cancel after the
    // process object is gone does nothing.
    run_ctx->on_done([weak = std::weak_ptr<platform::Process>(process)] {
      if (auto p = weak.lock()) p->kill();
    });
    reg_.running(held) = BatchRegistry::Running{process, job, run_ctx, run_id};
    reg_.pending(held).clear();
    reg_.aborted_pending(held).clear();
  }
  unreserve.dismiss();
  // From here the word file belongs to the stream task, which removes it after the tool has ended.
  // Removing it on return could take it from a tool that has not read it yet.
  remove_words.dismiss();

  // A task of its own, because a write blocks while the pipe is full and the tool's output must be
  // read meanwhile. The paths are copied, as the caller's vector may be gone by then.
  add_task([this, process, inputs, use_stdin] {
    if (use_stdin) {
      for (const auto& path : inputs) {
        if (auto r = process->write_stdin(path + "\n"); !r) {
          host_.log(format("[pdbg] cli_batch: writing batch input paths to CLI stdin failed: %v", {r.error()}));
          break;
        }
      }
    }
    // Reached after a failed write and without stdin input as well, so the tool sees the end of
    // its input instead of waiting for more.
    process->close_stdin();
  });
  add_task([this, process, run_ctx, words_path, job, run_id] {
    stream_cli_batch(BatchStreamRun{&reg_, &host_, process, run_ctx, words_path, job, run_id});
  });
  return {};
}

BatchController::AbortOutcome BatchController::abort_running() {
  auto held = reg_.lock();
  auto& run = reg_.running(held);
  if (run.process) {
    // The registration stays in place here. stream_cli_batch clears it after reaping the tool, so
    // new runs are refused until then.
    auto terminated = terminate_cli_batch(run.job.get());
    // Also when terminating failed: the tool itself must stop.
    if (run.ctx) run.ctx->cancel();
    return {run.run_id, terminated ? std::nullopt : std::optional<Error>(terminated.error())};
  }
  if (!reg_.pending(held).empty()) {
    // Moves the ID from one marker to the other: pending "r1" becomes aborted "r1" with pending
    // empty. No process exists yet, so the refusal is left to start.
    reg_.aborted_pending(held) = std::exchange(reg_.pending(held), std::string());
    return {reg_.aborted_pending(held), std::nullopt};
  }
  return {};
}

Result<> BatchController::abort() {
  auto outcome = abort_running();
  if (outcome.error) {
    // The registry remembers this exit, so the one the stream task sends later for the same run is
    // dropped.
    send_exit(outcome.run_id, -2);
    host_.log(format("[pdbg] cli_batch: batch abort failed: %v", {*outcome.error}));
    return fail(*outcome.error);
  }
  return {};
}

}  // namespace tessaro::app
