#include "shell/media_route.h"

#include <vector>

#include "shell/media_range.h"

namespace tessaro::shell {

namespace {
constexpr size_t kBlock = 64 * 1024;
}

void serve_media_request(const app::MediaRegistry& media, std::string_view handle, const httplib::Request& req,
                         httplib::Response& res) {
  auto found = open_media(media, handle);
  if (!found) {
    res.status = 404;
    res.set_header("Cache-Control", "no-store");
    res.set_content(R"({"error":"not found"})", "application/json");
    return;
  }
  MediaSlice slice = media_slice(req.get_header_value("Range"), found->size);
  // cpp-httplib cuts a provider's body by the Range it parsed itself, without checking it
  // against the end of the file; this answer is already the part asked for.
  const_cast<httplib::Request&>(req).ranges.clear();
  // The type goes with the body below; set twice, it would be sent twice.
  for (const auto& [name, value] : media_headers(slice, found->type))
    if (name != "Content-Type") res.set_header(name, value);
  res.status = slice.status;
  if (slice.length == 0) {
    res.set_content("", found->type);
    return;
  }
  struct Reader {
    File file;
    std::vector<char> block = std::vector<char>(kBlock);
  };
  auto reader = std::make_shared<Reader>(Reader{std::move(found->file)});
  // httplib asks for the body in pieces, from where the last write ended: one block each.
  res.set_content_provider(slice.length, found->type,
                           [reader, start = slice.offset](size_t offset, size_t length, httplib::DataSink& sink) {
                             size_t want = std::min(length, reader->block.size());
                             auto got = reader->file.read_at(start + offset, reader->block.data(), want);
                             if (!got || *got == 0) return false;  // the file shrank: end the answer
                             return sink.write(reader->block.data(), *got);
                           });
}

void add_media_route(httplib::Server& server, std::shared_ptr<app::MediaRegistry> media) {
  if (!media) return;
  media->set_base(kBrowserMediaBase);
  server.Get(R"(/bridge/media/([^/]*))", [media](const httplib::Request& req, httplib::Response& res) {
    serve_media_request(*media, req.matches[1].str(), req, res);
  });
}

}  // namespace tessaro::shell
