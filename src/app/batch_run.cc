// The batch screen's methods on App, and App as the batch run's host.
#include "ai/review_policy.h"
#include "app/app.h"
#include "app/batch_controller.h"
#include "app/batch_tool.h"
#include "base/text.h"
#include "cloud/endpoints.h"
#include "cloud/instrumental_availability.h"
#include "proc/subprocess.h"

namespace tessaro::app {

namespace {

// Hands the batch run's needs to App and to the cloud, AI and process helpers. It holds only a
// reference, so the App must outlive it.
class AppBatchHost : public BatchHost {
 public:
  explicit AppBatchHost(App& app) : app_(app) {}

  void emit_batch_event(const std::string& name, const json& payload) override {
    if (app_.batch_event_sink) app_.batch_event_sink(name, payload);
    else app_.emit(name, payload);
  }
  void emit(const std::string& name, const json& payload) override { app_.emit(name, payload); }
  void log(std::string_view line) override { write_log(line); }
  bool ai_enabled() override { return app_.current_ai_enabled(); }
  Result<std::filesystem::path> find_tool() override { return find_cli_binary_path(); }
  Result<std::string> tool_version(const std::filesystem::path& tool) override {
    // Runs under a background context, so no caller's cancel cuts it short. A failure reaches
    // start as an error, which turns it into an empty version and so into an upgrade attempt.
    auto run = proc::run(Context::background(), {tool.string(), "--version"});
    if (!run.ok()) return fail(*run.error);
    return std::string(trim(run.out));
  }
  // The run is pending but the batch lock is not held, so the installation lock comes first.
  Result<std::string> install_tool() override { return app_.InstallCLI(Context::background()); }
  std::string default_base_url() override { return cloud::default_cloud_base_url(); }
  std::string ai_base_url(const std::string& base_url) override { return ai::tessaro_ai_base_url(base_url); }
  std::string ai_policy(bool exclude_alcohol) override { return ai::lyric_review_instructions(exclude_alcohol); }
  std::optional<std::filesystem::path> ffmpeg_path() override {
    // A failed lookup becomes an empty optional, and start then adds no FFMPEG_PATH of its own; an
    // inherited one stays in effect.
    auto found = app_.tools.resolve("ffmpeg");
    if (!found) return std::nullopt;
    return *found;
  }

 private:
  App& app_;
};

}  // namespace

std::unique_ptr<BatchHost> make_app_batch_host(App& app) { return std::make_unique<AppBatchHost>(app); }

Result<> App::SpawnCLIBatch(std::vector<std::string> inputs, std::string api_key, std::string base_url,
                            CLICleanOptions options, std::string run_id) {
  return batch_->spawn(inputs, api_key, base_url, options, run_id);
}

Result<> App::AbortCLIBatch() { return batch_->abort(); }

void App::shutdown_hook() {
  close_editor_instrumental_session("");
  // Uses abort_running rather than abort, so a failed termination is logged here without abort's
  // additional exit event.
  if (auto out = batch_->abort_running(); out.error)
    write_log(format("[pdbg] main: batch shutdown cleanup failed: %v", {*out.error}));
}

// Reduces the check's reason and its detail flags to one status word for the screen. An empty
// reason means available.
Result<std::string> App::GetBatchInstrumentalAvailability(const Ctx& ctx, std::string api_key, std::string base_url) {
  auto answer = cloud::check_instrumental_availability(ctx, base_url, api_key);
  const auto& a = answer.availability;
  if (answer.reason.empty()) return std::string("available");
  if (answer.reason == "disabled") return std::string("disabled");
  if (answer.reason == "not-eligible") {
    // The empty pool is tested first: with free_pool_empty, plan_allowed and fair_use_cap_hit all
    // set, the answer is "free-pool-empty". The cap counts only when the plan allows the feature;
    // otherwise the answer is the general "not-eligible".
    if (a.free_pool_empty) return std::string("free-pool-empty");
    if (a.plan_allowed && a.fair_use_cap_hit) return std::string("cap-reached");
    return std::string("not-eligible");
  }
  if (answer.reason == "insufficient-credits") return std::string("insufficient-credits");
  // A reason not listed above is an error rather than a status, so a check that gave no clear
  // answer is not shown as a refusal.
  return fail("Instrumental availability could not be verified");
}

}  // namespace tessaro::app
