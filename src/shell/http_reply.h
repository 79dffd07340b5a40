#pragma once
// Replies of browser mode's HTTP server, sent as they are. cpp-httplib compresses a text body
// on every request when the client accepts it (Brotli at its slowest setting): seconds for a
// large bridge reply, and all of it wasted on loopback. A body given with its length through
// a content provider goes out uncompressed, and a view of embedded bytes is not even copied.
#include <httplib.h>

#include <string>
#include <string_view>

#include "base/json.h"

namespace tessaro::shell {

// JSON with Cache-Control: no-store.
void send_json(httplib::Response& res, int status, const json& body);
// Bytes owned by the reply.
void send_bytes(httplib::Response& res, std::string body, const std::string& mime);
// Bytes that outlive the reply (the embedded files).
void send_view(httplib::Response& res, std::string_view body, const std::string& mime);

}  // namespace tessaro::shell
