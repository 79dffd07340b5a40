// The batch tool's release manifest comes from the release server; any bytes must give a
// release or an error without harm, and a chosen release must hold a build for the key.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cloud/cli_release.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto release = tessaro::cloud::select_cli_release(text, "linux-amd64");
  if (release && !tessaro::cloud::find_cli_asset(release->assets, "linux-amd64")) std::abort();
  return 0;
}
