// The pre-signed upload URLs: PUT without an API key, allowed by the URL's signature until
// it expires, for exactly the content type, size and digest that prepare was told.

#include <algorithm>
#include <charconv>

#include "base/crypto.h"
#include "base/files.h"
#include "localcloud/server/http_util.h"
#include "localcloud/server/service.h"

namespace tessaro::localcloud {

namespace {

// Answers a PUT to a signed upload URL by running the checks in a fixed order and storing the body
// only when all of them hold. The id from the path finds the record, the signature and expiry are
// proven next, then the state, content type, size and digest are compared with that record. Each
// refusal returns at once, so neither file nor record changes before the last check. A pass writes
// the file and moves the record to "uploaded". The route set up below also limits the body by the
// same record.
void put_upload(Service& s, const httplib::Request& req, httplib::Response& res) {
  const std::string id = req.matches[1];
  auto found = s.store().find_upload(id);
  if (!found) return refuse(res, 500, "internal", "STORE_ERROR", found.error().text());
  if (!*found) return refuse(res, 404, "not_found", "UPLOAD_NOT_FOUND", "No upload has that id.");
  Upload u = **found;

  const std::string expires_text = req.get_param_value("expires");
  const std::string signature = req.get_param_value("signature");
  int64_t expires = 0;
  // The whole text has to be a number: an empty value fails, and "170x" stops before the end and
  // fails too.
  auto [end, ec] = std::from_chars(expires_text.data(), expires_text.data() + expires_text.size(), expires);
  if (ec != std::errc() || end != expires_text.data() + expires_text.size()) {
    return refuse(res, 403, "forbidden", "SIGNATURE_MISMATCH", "The upload URL is not valid.");
  }
  // The signature is computed again from the id, this expiry and the stored content type, so a URL
  // with an altered "expires" no longer matches.
  const std::string want = s.upload_signature(u.id, expires, u.content_type);
  // Comparing in constant time keeps the response time from telling how many leading characters
  // were right.
  if (!constant_time_equal(signature, want)) {
    return refuse(res, 403, "forbidden", "SIGNATURE_MISMATCH", "The upload URL is not valid.");
  }
  // The bound is exclusive: with expires 1000 the URL works at 999 and is refused at 1000.
  if (expires <= s.now()) return refuse(res, 403, "forbidden", "UPLOAD_URL_EXPIRED", "The upload URL has expired.");
  // "uploaded" is accepted as well as "granted", so a client that lost the answer can send the
  // same file again.
  if (u.state != "granted" && u.state != "uploaded") {
    return refuse(res, 409, "conflict", "UPLOAD_CLOSED", "This upload no longer accepts a file.");
  }
  const std::string ctype = req.get_header_value("Content-Type");
  if (ctype != u.content_type) {
    return refuse(res, 415, "unsupported_media_type", "CONTENT_TYPE_MISMATCH",
                  "The Content-Type must be the one the upload was prepared with.");
  }
  if (static_cast<int64_t>(req.body.size()) != u.size_bytes) {
    return refuse(res, 400, "bad_request", "SIZE_MISMATCH", "The file's size differs from the prepared size.");
  }
  // Hashing comes after the cheaper comparisons, so a body of the wrong type or size costs no
  // digest.
  const std::string digest = hex_encode(sha256(req.body));
  if (digest != u.file_hash) {
    return refuse(res, 400, "bad_request", "HASH_MISMATCH", "The file's SHA-256 differs from the prepared file_hash.");
  }
  // The file goes first and the record second. If the record update fails, the state stays as it
  // was and a repeated PUT can replace the file.
  if (auto r = replace_file(s.upload_path(u.id), req.body, 0600); !r) {
    return refuse(res, 500, "internal", "STORAGE_ERROR", "The file could not be stored.");
  }
  u.state = "uploaded";
  u.last_seen = s.now();
  // The slot's end is counted again from this upload: last_seen 1000 with a timeout of 60 gives
  // 1060.
  u.slot_until = u.last_seen + s.options().slot_timeout_seconds;
  if (auto r = s.store().update_upload(u); !r) return refuse(res, 500, "internal", "STORE_ERROR", r.error().text());
  res.status = 200;
  res.set_header("ETag", "\"" + digest + "\"");
}

}  // namespace

void add_upload_routes(Service& s) {
  // A file is taken up to the size it was prepared with, so nobody holding a signed URL can
  // make the service read more than that.
  BodyCap cap;
  cap.bytes = s.options().max_upload_bytes;
  // An unknown id, a store error or a size of zero or less gives 0. The sign is tested before the
  // cast, which would turn a negative size into a huge one. Otherwise the smaller limit wins: 500
  // prepared under a maximum of 1000 gives 500.
  cap.for_request = [&s](const httplib::Request& req) -> size_t {
    auto found = s.store().find_upload(req.matches[1]);
    if (!found || !*found || (*found)->size_bytes <= 0) return 0;
    return std::min(static_cast<size_t>((*found)->size_bytes), s.options().max_upload_bytes);
  };
  cap.refuse = [](httplib::Response& res) {
    refuse(res, 400, "bad_request", "SIZE_MISMATCH", "The file's size differs from the prepared size.");
  };
  // The pattern's single group is the id that both callbacks read as matches[1]. They hold the
  // service by reference, so it must outlive its routes.
  s.route(Method::Put, R"(/upload/([A-Za-z0-9_]+))", "upload",
          [&s](const httplib::Request& req, httplib::Response& res) { put_upload(s, req, res); }, std::move(cap));
}

}  // namespace tessaro::localcloud
