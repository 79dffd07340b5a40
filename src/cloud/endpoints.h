#pragma once
// Where the cloud service and the release server are: $TESSARO_CLOUD_URL and
// $TESSARO_RELEASES_URL, else the build's defaults. Trailing slashes are removed.
#include <string>
#include <string_view>

namespace tessaro::cloud {

std::string default_cloud_base_url();
std::string releases_base_url();
// The given base URL without trailing slashes, or the default when that leaves nothing.
std::string cloud_base_url_or_default(std::string_view base_url);
std::string trim_trailing_slashes(std::string_view url);

}  // namespace tessaro::cloud
