#pragma once
// One answer to a request for a registered song's bytes, shared by both transports (browser
// mode's /bridge/media/<handle> and the window's app://localhost/media/<handle>): which part
// of the file goes out, with which status and headers. Media elements fetch a song in parts
// and seek by asking for the part they need, so a long song never has to arrive whole.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/media_registry.h"
#include "base/file.h"

namespace tessaro::shell {

struct MediaSlice {
  int status = 200;  // 200 the whole file, 206 a part, 416 nothing
  uint64_t offset = 0;
  uint64_t length = 0;
  std::string content_range;  // 206 "bytes a-b/size", 416 "bytes */size", 200 none
  bool operator==(const MediaSlice&) const = default;
};

// The part a Range header asks for, as RFC 9110 (section 14) decides it: one byte range
// ("bytes=a-b", "bytes=a-", "bytes=-n") gives 206 with that part, cut at the end of the file;
// a range that starts at or past the end (or a suffix of 0 bytes) cannot be satisfied: 416.
// A header that is empty, malformed, in another unit or asks for several ranges is ignored,
// as the RFC allows: 200 with the whole file.
MediaSlice media_slice(std::string_view range, uint64_t size);

// Every header of the answer but Content-Length (the transport's own): type, ranges, the
// part sent, and no caching or guessing of a local file's bytes.
std::vector<std::pair<std::string, std::string>> media_headers(const MediaSlice& slice, const std::string& type);

// The file registered under the handle, open for reading, with its size and type; none for
// an unknown handle or a file that is no longer a readable regular file (a pipe put in its
// place would block the reader for ever, so it is looked at before it is opened).
struct MediaFile {
  File file;
  uint64_t size = 0;
  std::string type;
};
std::optional<MediaFile> open_media(const app::MediaRegistry& media, std::string_view handle);

}  // namespace tessaro::shell
