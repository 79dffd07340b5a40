/*
 * Resolves per-user folders from environment variables, with fallbacks, and describes the running
 * program. The XDG folders share one helper; a variable set to an empty string counts as unset
 * throughout, and no folder is created or checked for existence here.
 */
#include <pwd.h>
#include <unistd.h>

#include "base/text.h"
#include "platform/env.h"
#include "platform/folders.h"

namespace tessaro::platform {

Result<fs::path> home_dir() {
  if (auto h = getenv_opt("HOME"); h && !h->empty()) return fs::path(*h);
  return fail("$HOME is not defined");
}

namespace {
Result<fs::path> xdg(const char* var, const char* fallback_under_home) {
  if (auto v = getenv_opt(var); v && !v->empty()) {
    fs::path p(*v);
    // A relative value is an error rather than a reason to fall back. With XDG_CACHE_HOME=cache
    // the call fails even if $HOME is set; with it unset and HOME=/home/u the result is
    // /home/u/.cache.
    if (!p.is_absolute()) return fail(format("path in $%s is relative", {var}));
    return p;
  }
  auto home = home_dir();
  if (!home) return fail(format("neither $%s nor $HOME are defined", {var}));
  return *home / fallback_under_home;
}
}  // namespace

Result<fs::path> user_config_dir() { return xdg("XDG_CONFIG_HOME", ".config"); }
Result<fs::path> user_cache_dir() { return xdg("XDG_CACHE_HOME", ".cache"); }
Result<fs::path> user_state_dir() { return xdg("XDG_STATE_HOME", ".local/state"); }

Result<fs::path> local_app_data_dir() {
  if (auto v = getenv_opt("LOCALAPPDATA"); v && !v->empty()) return fs::path(*v);
  return xdg("XDG_DATA_HOME", ".local/share");
}

fs::path temp_dir() {
  if (auto v = getenv_opt("TMPDIR"); v && !v->empty()) return fs::path(*v);
  return fs::path("/tmp");
}

Result<fs::path> executable_path() {
  std::error_code ec;
  // On Linux this link names the running binary itself, whatever argv[0] or the working folder
  // say.
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(format("readlink /proc/self/exe: %s", {ec.message()}));
  return p;
}

const char* exe_suffix() { return ""; }
const char* os_name() { return "linux"; }
const char* arch_name() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

}  // namespace tessaro::platform
