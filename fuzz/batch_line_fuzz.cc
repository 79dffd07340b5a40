// The batch tool's output reaches the interface as events: any bytes, split into lines, must
// decode or be refused without harm, and every event made from them must encode as JSON.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/batch_stream.h"
#include "base/batch_progress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  // Small reads, so lines cross read boundaries.
  tessaro::app::LineReader reader([&rest](char* buf, size_t n) -> tessaro::Result<size_t> {
    size_t k = std::min({n, rest.size(), size_t{7}});
    std::copy_n(rest.data(), k, buf);
    rest.remove_prefix(k);
    return k;
  });
  for (;;) {
    auto line = reader.next();
    if (!line || !*line) break;
    if ((*line)->find('\n') != std::string::npos) std::abort();
    tessaro::json event;
    if (auto p = tessaro::decode_batch_progress(**line)) event = tessaro::encode_batch_progress(*p);
    else event = {{"line", tessaro::app::valid_utf8(**line)}};
    (void)event.dump();  // throws, and so aborts, on text that is not UTF-8
  }
  return 0;
}
