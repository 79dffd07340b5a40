#include "app/cli_install.h"

#include "app/app.h"
#include "app/batch_tool.h"
#include "app/cli_archive.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/files.h"
#include "base/text.h"
#include "cloud/http_client.h"
#include "platform/folders.h"
#include "proc/subprocess.h"

namespace tessaro::app {

namespace fs = std::filesystem;

namespace {

constexpr auto kVersionCheckLimit = std::chrono::seconds(20);

void send(const CliStatusFn& status, const std::string& text) {
  if (status) status(text);
}

// A folder that is removed with everything in it when the guard ends.
struct FolderGuard {
  fs::path dir;
  FolderGuard() = default;
  explicit FolderGuard(fs::path d) : dir(std::move(d)) {}
  FolderGuard(FolderGuard&& o) noexcept : dir(std::exchange(o.dir, fs::path())) {}
  FolderGuard& operator=(FolderGuard&&) = delete;
  ~FolderGuard() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

struct Download {
  FolderGuard folder;
  fs::path file;
};

Result<fs::path> make_download_folder() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return fail(Error(ec.message()));
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto suffix = random_hex(8);
    if (!suffix) return fail(suffix.error());
    fs::path dir = tmp / ("tessaro-cli-install-" + *suffix);
    if (fs::create_directory(dir, ec)) {
      fs::permissions(dir, fs::perms::owner_all, ec);
      return dir;
    }
    if (ec) return fail(sys_error("mkdir", dir.string(), ec.value()));
  }
  return fail("could not create a download folder");
}

Result<Download> download_cli_asset(const Ctx& ctx, const cloud::CliReleaseAsset& asset) {
  auto dir = make_download_folder();
  if (!dir) return fail(dir.error());
  Download d{FolderGuard(*dir), *dir / asset.name};
  auto file = File::open(d.file, File::Mode::WriteTruncate, 0666);
  if (!file) return fail(file.error());
  cloud::HttpRequest req;
  req.url = asset.browser_download_url;
  req.follow_redirects = true;
  req.https_only = true;
  req.body_sink = [&file](std::string_view chunk) { return file->write_all(chunk); };
  auto resp = cloud::http_do(ctx, req);
  if (!resp) return fail(resp.error());
  if (resp->status != 200) return fail(format("download returned %d", {resp->status}));
  if (auto closed = file->close(); !closed) return fail(closed.error());
  return d;
}

Result<std::string> sha256_of_file(const fs::path& path) {
  auto f = File::open(path, File::Mode::Read);
  if (!f) return fail(f.error());
  Sha256 digest;
  char buf[64 * 1024];
  for (;;) {
    auto n = f->read(buf, sizeof buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    digest.update(std::string_view(buf, *n));
  }
  return hex_encode(digest.finish());
}

Result<> verify_cli_sha256(const fs::path& file, const cloud::CliReleaseInfo& release,
                          const cloud::CliReleaseAsset& asset) {
  auto got = sha256_of_file(file);
  if (!got) return fail(errorf("checksum verification failed: %w", {got.error()}));
  if (*got != to_lower(asset.sha256))
    return fail(errorf("checksum verification failed: %w",
                       {Error(format("sha256 mismatch for CLI release %s (%s): expected %s, got %s",
                                     {release.tag_name, asset.name, asset.sha256, *got}))}));
  return {};
}

// The staging file beside the installed program, holding the extracted program, executable.
Result<TempFileGuard> stage_cli_binary(const fs::path& archive, const std::string& asset_name,
                                       const fs::path& install_dir) {
  auto file = File::create_temp(install_dir, std::string(".tessaro-staged-*") + platform::exe_suffix(), 0700);
  if (!file) return fail(errorf("failed to create staging file: %w", {file.error()}));
  TempFileGuard staged(file->path());
  if (auto r = extract_cli_binary(archive, *file, asset_name); !r) return fail(errorf("extraction failed: %w", {r.error()}));
  auto size = file->size();
  if (!size || *size == 0) return fail(Error("extraction failed: extracted binary is empty"));
  if (auto r = file->chmod(0755); !r) return fail(errorf("extraction failed: %w", {r.error()}));
  if (auto r = file->close(); !r) return fail(errorf("failed to create staging file: %w", {r.error()}));
  return staged;
}

Result<std::string> verify_staged_cli(const Ctx& ctx, const fs::path& staged) {
  auto version = run_cli_version(ctx, staged);
  Error why;
  if (!version) {
    why = errorf("%s --version failed: %w", {staged.filename().string(), version.error()});
  } else if (version->empty()) {
    why = Error(format("%s --version printed nothing", {staged.filename().string()}));
  } else {
    return version;
  }
  return fail(errorf("downloaded CLI failed its version check (the installed CLI was left unchanged): %w", {why}));
}

Result<std::string> install_cli_from_archive(const Ctx& ctx, const fs::path& archive, const std::string& asset_name,
                                             const fs::path& install_dir, const CliStatusFn& status,
                                             const CliSwapFn& swap) {
  send(status, "Extracting...");
  auto staged = stage_cli_binary(archive, asset_name, install_dir);
  if (!staged) return fail(staged.error());
  send(status, "Verifying installation...");
  auto version = verify_staged_cli(ctx, staged->path());
  if (!version) return fail(version.error());
  const fs::path target = install_dir / cli_program_name();
  auto swapped = swap ? swap(staged->path(), target, *version) : replace_cli_binary(staged->path(), target);
  if (!swapped) return fail(errorf("failed to replace the installed CLI (it was left unchanged): %w", {swapped.error()}));
  (void)staged->release();  // it is the installed program now
  return version;
}

}  // namespace

std::mutex& cli_install_lock() {
  static std::mutex mu;
  return mu;
}

Result<std::string> run_cli_version(const Ctx& ctx, const fs::path& program) {
  auto limited = Context::with_timeout(ctx ? ctx : Context::background(), kVersionCheckLimit);
  auto run = proc::run(limited, {program.string(), "--version"});
  if (!run.ok()) return fail(*run.error);
  return std::string(trim(run.out));
}

Result<std::string> install_cli_release(const Ctx& ctx, const cloud::CliReleaseInfo& release, const CliStatusFn& status,
                                        const CliSwapFn& swap) {
  const std::string key = cloud::cli_platform_key();
  auto asset = cloud::find_cli_asset(release.assets, key);
  if (!asset)
    return fail(errorf("no CLI binary found for platform %q in release %s: %w", {key, release.tag_name, asset.error()}));
  // Downloaded code is run once to check it, so its bytes must be the ones the release names.
  if (trim(asset->sha256).empty()) return fail(format("CLI release %s has no checksum for %s", {release.tag_name, key}));
  if (!cloud::is_https_download_url(asset->browser_download_url))
    return fail(format("CLI release %s has no https download for %s: %q",
                       {release.tag_name, key, asset->browser_download_url}));

  send(status, format("Downloading %s...", {asset->name}));
  auto download = download_cli_asset(ctx, *asset);
  if (!download) return fail(errorf("download failed: %w", {download.error()}));

  send(status, "Verifying checksum...");
  if (auto r = verify_cli_sha256(download->file, release, *asset); !r) return fail(r.error());

  auto dir = cli_install_dir();
  if (!dir) return fail(errorf("failed to create install directory: %w", {dir.error()}));
  if (auto r = make_dirs(*dir, 0755); !r) return fail(errorf("failed to create install directory: %w", {r.error()}));

  auto version = install_cli_from_archive(ctx, download->file, asset->name, *dir, status, swap);
  if (!version) return fail(version.error());
  send(status, format("Installed %s", {*version}));
  return version;
}

Result<> replace_cli_binary(const fs::path& staged, const fs::path& target) {
  std::error_code ec;
  if (fs::symlink_status(target, ec).type() == fs::file_type::not_found) return rename_path(staged, target);
  const fs::path rollback = target.string() + ".old";
  fs::remove(rollback, ec);  // a leftover of an earlier failed swap
  if (auto r = rename_path(target, rollback); !r) return fail(errorf("could not move the existing CLI aside: %w", {r.error()}));
  auto moved = rename_path(staged, target);
  if (moved) {
    fs::remove(rollback, ec);
    return {};
  }
  if (auto restored = rename_path(rollback, target); !restored)
    return fail(errorf("could not install the new CLI (%v) and could not restore the old one: %w",
                       {moved.error(), restored.error()}));
  return fail(errorf("could not move the new CLI into place: %w", {moved.error()}));
}

Result<std::string> App::InstallCLI(const Ctx& ctx) {
  std::lock_guard lock(cli_install_lock());
  auto status = [this](const std::string& text) { emit("cli:install:status", text); };
  status("Checking for latest release...");
  auto release = cloud::fetch_cli_release(ctx);
  if (!release) return fail(errorf("failed to fetch latest release: %w", {release.error()}));
  return install_cli_release(ctx, *release, status, nullptr);
}

}  // namespace tessaro::app
