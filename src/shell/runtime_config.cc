/*
 * Gathers the service addresses from the environment or the build's defaults and turns them into
 * the configuration the page reads. load_runtime_config fills the struct, to_json selects what the
 * page sees, and config_script makes it a script; browser_page_config is the variant for pages
 * served through a proxy.
 */
#include "shell/runtime_config.h"

#include "base/text.h"
#include "platform/env.h"
#include "platform/folders.h"

#ifndef TESSARO_DEFAULT_CLOUD_URL
#error "the build sets TESSARO_DEFAULT_CLOUD_URL"
#endif
#ifndef TESSARO_DEFAULT_RELEASES_URL
#error "the build sets TESSARO_DEFAULT_RELEASES_URL"
#endif

namespace tessaro::shell {

namespace {

// A blank variable counts as unset, and spaces around a value are dropped.
std::string env_or(const char* name, const char* fallback) {
  auto v = platform::getenv_opt(name);
  if (v && !trim(*v).empty()) return std::string(trim(*v));
  return fallback;
}

}  // namespace

RuntimeConfig load_runtime_config() {
  RuntimeConfig c;
  c.cloud_url = env_or("TESSARO_CLOUD_URL", TESSARO_DEFAULT_CLOUD_URL);
  c.releases_url = env_or("TESSARO_RELEASES_URL", TESSARO_DEFAULT_RELEASES_URL);
  c.ca_file = env_or("TESSARO_CA_FILE", "");
  return c;
}

json environment_report() {
#ifdef NDEBUG
  const char* build_type = "production";
#else
  const char* build_type = "debug";
#endif
  return {{"platform", platform::os_name()}, {"arch", platform::arch_name()}, {"buildType", build_type}};
}

json to_json(const RuntimeConfig& c) {
  // ca_file is left out, so the page does not learn it.
  json j = {{"cloudUrl", c.cloud_url}, {"releasesUrl", c.releases_url}, {"environment", environment_report()}};
  if (!c.open_files.empty()) j["openFiles"] = c.open_files;
  return j;
}

json browser_page_config(const RuntimeConfig& c, const std::string& proxy_base) {
  json j = to_json(c);
  // Replaces the address to_json wrote; releasesUrl stays direct.
  j["cloudUrl"] = proxy_base;
  j["siteUrl"] = proxy_base;
  j["directCloudUrl"] = c.cloud_url;
  return j;
}

std::string runtime_config_script(const RuntimeConfig& c) { return config_script(to_json(c)); }

std::string config_script(const json& config) {
  // ensure_ascii plus escaping '<' keeps "</script>" and odd line separators out of the page.
  std::string text = config.dump(-1, ' ', true);
  std::string safe;
  for (char ch : text) {
    // In JSON a '<' can stand only inside a string, where the escape reads back as the same
    // character.
    if (ch == '<') safe += "\\u003c";
    else safe += ch;
  }
  return "window.__TESSARO_CONFIG__ = Object.freeze(" + safe + ");";
}

std::string url_host(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // The path is already cut off, so an '@' in it cannot count. "u@host:8443" becomes "host:8443"
  // here and "host" at the end.
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  // An IPv6 address has colons of its own, so it is taken from between its brackets instead of
  // being cut at the first colon.
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    return close == std::string::npos ? "" : authority.substr(1, close - 1);
  }
  return authority.substr(0, authority.find(':'));
}

}  // namespace tessaro::shell
