/*
 * Takes service addresses from the environment or the build's defaults and strips trailing
 * slashes, so that a path starting with a slash can be appended directly.
 */
#include "cloud/endpoints.h"

#include "base/text.h"
#include "platform/env.h"

namespace tessaro::cloud {

std::string trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

namespace {
std::string from_env(const char* var, const char* fallback) {
  // A variable holding nothing but blanks counts as unset and gives way to the fallback, which
  // loses its trailing slashes too.
  std::string v(trim(platform::getenv_opt(var).value_or("")));
  return trim_trailing_slashes(v.empty() ? fallback : v);
}
}  // namespace

std::string default_cloud_base_url() { return from_env("TESSARO_CLOUD_URL", TESSARO_DEFAULT_CLOUD_URL); }
std::string releases_base_url() { return from_env("TESSARO_RELEASES_URL", TESSARO_DEFAULT_RELEASES_URL); }

std::string cloud_base_url_or_default(std::string_view base_url) {
  std::string b = trim_trailing_slashes(base_url);
  return b.empty() ? default_cloud_base_url() : b;
}

}  // namespace tessaro::cloud
