#pragma once
// Settings the interface needs before its scripts run: where the cloud service and the release
// server are. Build-time defaults, overridden by TESSARO_CLOUD_URL and TESSARO_RELEASES_URL;
// TESSARO_CA_FILE names an extra CA that the web view trusts for the cloud host only.
#include <string>
#include <vector>

#include "base/json.h"

namespace tessaro::shell {

struct RuntimeConfig {
  std::string cloud_url;
  std::string releases_url;
  std::string ca_file;
  // Songs named on the command line, which the page opens once it can.
  std::vector<std::string> open_files{};
};

RuntimeConfig load_runtime_config();
json to_json(const RuntimeConfig& c);  // what the page sees (no file paths)
// The platform, processor architecture and build type of the running program, which the page
// reads from its configuration (feedback records carry it).
json environment_report();
// What the page sees in browser mode: its own requests to the cloud (and the site's pages)
// go through the editor's server at proxy_base; directCloudUrl is the cloud's own address,
// which the page hands to the backend's methods, since the backend talks to the cloud itself.
json browser_page_config(const RuntimeConfig& c, const std::string& proxy_base);
// A script that defines window.__TESSARO_CONFIG__; safe to place inside a <script> element.
std::string runtime_config_script(const RuntimeConfig& c);
std::string config_script(const json& config);
// "host" of an http(s) URL, empty when it has none.
std::string url_host(const std::string& url);

}  // namespace tessaro::shell
