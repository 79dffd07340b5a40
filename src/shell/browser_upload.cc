/*
 * Takes one uploaded body from request to disk and answers with the absolute path of the result.
 * The name and any declared length are checked before the disk is touched; the body is then
 * streamed into a randomly named folder while its bytes are counted. Once that folder is made, a
 * failure in opening, receiving, writing or closing goes through drop() before the error reply.
 */
#include "shell/browser_upload.h"

#include <charconv>
#include <system_error>

#include "base/byte_text.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/files.h"
#include "base/text.h"
#include "platform/folders.h"
#include "shell/http_reply.h"

namespace tessaro::shell {

namespace fs = std::filesystem;

Result<fs::path> uploads_dir() {
  auto cache = platform::user_cache_dir();
  if (!cache) return fail(cache.error());
  return *cache / "TessaroEditor" / "uploads";
}

std::string upload_name_problem(const std::string& name) {
  if (name.empty()) return "the file has no name";
  if (name == "." || name == "..") return "the file name is not a name";
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
    return "the file name holds a slash or a NUL";
  // size() counts bytes, not characters, so a name in UTF-8 with accented letters reaches 255
  // sooner.
  if (name.size() > 255) return "the file name is too long";
  return "";
}

namespace {

void refuse(httplib::Response& res, int status, const std::string& text) {
  // The body may still be on its way; the connection cannot serve another request after it.
  res.set_header("Connection", "close");
  send_json(res, status, {{"error", text}});
}

}  // namespace

void handle_upload(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
                   const fs::path& root, uint64_t cap) {
  const std::string name = req.get_param_value("name");
  if (auto problem = upload_name_problem(name); !problem.empty()) return refuse(res, 400, problem);
  if (req.has_header("Content-Length")) {
    const std::string text = req.get_header_value("Content-Length");
    uint64_t length = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
    // The whole header must be digits: "12x" parses as 12 but stops at the x, and a value past 64
    // bits sets ec, so both get 400.
    if (ec != std::errc() || end != text.data() + text.size()) return refuse(res, 400, "bad Content-Length");
    if (length > cap) return refuse(res, 413, format("the file is larger than %d bytes", {cap}));
  }
  auto id = random_bytes(16);
  if (!id) return refuse(res, 500, id.error().text());
  const fs::path dir = root / hex_encode(*id);
  if (auto r = make_dirs(dir, 0700); !r) return refuse(res, 500, r.error().text());
  auto drop = [&] {
    // The error_code overload keeps a failed removal from throwing, so the refusal still goes out.
    std::error_code ec;
    fs::remove_all(dir, ec);
  };
  auto file = File::open(dir / name, File::Mode::WriteExclusive, 0600);
  if (!file) {
    drop();
    return refuse(res, 500, file.error().text());
  }
  uint64_t total = 0;
  bool over = false;
  std::optional<Error> write_error;
  bool read = reader([&](const char* data, size_t n) {
    // Counted before writing, so the disk never exceeds the cap: with cap 10 and two 6-byte
    // chunks, the second makes 12 and is not written.
    total += n;
    if (total > cap) {
      over = true;
      return false;
    }
    if (auto w = file->write_all(std::string_view(data, n)); !w) {
      write_error = w.error();
      return false;
    }
    return true;
  });
  auto closed = file->close();
  // Returning false from the receiver also makes the read fail, so the specific causes are tested
  // before !read; otherwise they would be reported as 400.
  if (over) {
    drop();
    return refuse(res, 413, format("the file is larger than %d bytes", {cap}));
  }
  if (write_error || !closed) {
    drop();
    return refuse(res, 500, (write_error ? *write_error : closed.error()).text());
  }
  if (!read) {
    drop();
    return refuse(res, 400, "the file did not arrive whole");
  }
  // The cache folder's own name need not be UTF-8; the page hands this path back to methods.
  send_json(res, 200, {{"path", bytes_to_text(fs::absolute(dir / name).string())}});
}

}  // namespace tessaro::shell
