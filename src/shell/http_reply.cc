#include "shell/http_reply.h"

#include <algorithm>
#include <memory>

namespace tessaro::shell {

void send_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  // Bodies are built in text form already; replacing is the fallback that keeps a stray byte
  // from turning the reply into a 500 with nothing in it.
  send_bytes(res, body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void send_bytes(httplib::Response& res, std::string body, const std::string& mime) {
  if (body.empty()) return send_view(res, body, mime);
  auto data = std::make_shared<std::string>(std::move(body));
  res.set_content_provider(data->size(), mime, [data](size_t offset, size_t length, httplib::DataSink& sink) {
    return sink.write(data->data() + offset, std::min(length, data->size() - offset));
  });
}

void send_view(httplib::Response& res, std::string_view body, const std::string& mime) {
  if (body.empty()) {
    // A provider needs a length above zero; an empty body has nothing to compress.
    res.set_content("", mime);
    return;
  }
  res.set_content_provider(body.size(), mime, [body](size_t offset, size_t length, httplib::DataSink& sink) {
    return sink.write(body.data() + offset, std::min(length, body.size() - offset));
  });
}

}  // namespace tessaro::shell
