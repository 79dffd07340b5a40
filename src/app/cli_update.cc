// The start-up update of an installed batch tool: only the program in the install folder,
// only to a newer release, and never while an installation or a batch is under way.
#include "app/app.h"
#include "app/batch_registry.h"
#include "app/batch_tool.h"
#include "app/cli_install.h"
#include "app/process_state.h"
#include "base/file.h"
#include "base/semver.h"
#include "base/text.h"

namespace tessaro::app {

namespace fs = std::filesystem;

namespace {

constexpr auto kUpdateLimit = std::chrono::seconds(45);

// Replaces the installed program only when it is the very file the update started from and
// no installation or batch holds the tool.
CliSwapFn guarded_swap(const std::string& tag, const LinkInfo& seen, const Ctx& bounded) {
  return [tag, seen, bounded](const fs::path& staged, const fs::path& target, const std::string& staged_version)
             -> Result<> {
    if ("v" + extract_semver(staged_version) != tag)
      return fail(format("expected CLI %s, downloaded %q", {tag, staged_version}));
    std::unique_lock install(cli_install_lock(), std::try_to_lock);
    if (!install.owns_lock()) return fail("another CLI installation is in progress");
    auto batch = process_batch_registry().lock();
    if (process_batch_registry().pending_or_running(batch)) return fail("a batch is in progress");
    auto now = lstat_path(target);
    if (!now || now->id != seen.id || now->mtime_ns != seen.mtime_ns)
      return fail("the installed CLI changed during the update check");
    if (bounded->done()) return fail(*bounded->err());
    auto replaced = replace_cli_binary(staged, target);
    batch.unlock();
    return replaced;
  };
}

}  // namespace

Result<> App::UpdateInstalledCLI(const Ctx& ctx) {
  auto dir = cli_install_dir();
  if (!dir) return fail(dir.error());
  const fs::path target = *dir / cli_program_name();
  auto seen = lstat_path(target);
  if (!seen) {
    if (const auto* e = seen.error().find<SysErrno>(); e && e->not_found()) return {};
    return fail(seen.error());
  }
  if (!seen->regular) return {};

  auto printed = run_cli_version(ctx, target);
  if (!printed) return fail(printed.error());
  const std::string installed = "v" + extract_semver(*printed);
  if (!is_release_version(installed)) return {};

  auto bounded = Context::with_timeout(ctx ? ctx : Context::background(), kUpdateLimit);
  auto release = cloud::fetch_cli_release(bounded);
  if (!release) return fail(release.error());
  if (!is_release_version(release->tag_name))
    return fail(format("invalid CLI release version %q", {release->tag_name}));
  if (is_version_at_least(installed, release->tag_name)) return {};

  auto version = install_cli_release(bounded, *release, nullptr, guarded_swap(release->tag_name, *seen, bounded));
  if (!version) return fail(version.error());
  emit("cli:updated", *version);
  return {};
}

}  // namespace tessaro::app
