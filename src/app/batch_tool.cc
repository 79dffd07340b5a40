#include "app/batch_tool.h"

#include "app/app.h"
#include "base/text.h"
#include "platform/env.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "proc/subprocess.h"

namespace tessaro::app {

namespace fs = std::filesystem;

std::string cli_program_name() { return std::string("tessaro") + platform::exe_suffix(); }

Result<fs::path> cli_install_dir() {
  auto base = platform::local_app_data_dir();
  if (!base) return fail(errorf("cannot determine install directory: %w", {base.error()}));
  return *base / "tessaro" / "bin";
}

namespace {
std::string env_or_empty(const char* name) { return platform::getenv_opt(name).value_or(""); }
}  // namespace

std::vector<fs::path> cli_binary_candidate_paths() {
  const std::string name = cli_program_name();
  std::vector<fs::path> out;
  if (auto dir = cli_install_dir()) out.push_back(*dir / name);
  if (auto bin = env_or_empty(kDevBinEnv); !bin.empty()) out.push_back(fs::path(bin) / name);
  if (auto prefix = env_or_empty(kDevPrefixEnv); !prefix.empty()) {
    out.push_back(fs::path(prefix) / "bin" / name);
  } else if (auto home = platform::home_dir()) {
    out.push_back(*home / ".local" / "bin" / name);
  }
  // An empty search path would otherwise mean the current folder, whatever that happens to be.
  if (auto search = env_or_empty("PATH"); !search.empty())
    if (auto found = platform::look_path(name, search)) out.push_back(*found);
  return out;
}

Result<fs::path> find_cli_binary_path() {
  const std::string name = cli_program_name();
  for (const auto& candidate : cli_binary_candidate_paths()) {
    std::error_code ec;
    auto st = fs::status(candidate, ec);
    if (ec || !fs::exists(st) || fs::is_directory(st)) continue;
    if (candidate.filename() != name) continue;
    return candidate;
  }
  return fail(format("CLI not installed (searched install dir, $%s, $%s/bin or ~/.local/bin, and PATH)",
                     {kDevBinEnv, kDevPrefixEnv}));
}

std::string batch_output_path(const std::string& input, const std::string& output_dir) {
  fs::path in(input);
  std::string name = in.filename().string();
  if (auto dot = name.rfind('.'); dot != std::string::npos) name.erase(dot);
  name += " (clean).mp3";
  if (output_dir.empty() || output_dir == ".") return (in.parent_path() / name).string();
  return (fs::path(output_dir) / name).string();
}

bool App::IsCLIInstalled() { return find_cli_binary_path().has_value(); }

Result<std::string> App::GetCLIVersion(const Ctx& ctx) {
  auto path = find_cli_binary_path();
  if (!path) return fail(path.error());
  auto run = proc::run(ctx, {path->string(), "--version"});
  if (!run.ok()) return fail(errorf("failed to get CLI version from %s: %w", {path->string(), *run.error}));
  return std::string(trim(run.out));
}

std::string App::GetBatchOutputPath(std::string input, std::string output_dir, std::string) {
  return batch_output_path(input, output_dir);
}

}  // namespace tessaro::app
