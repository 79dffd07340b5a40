/*
 * Turns raw request bodies into typed structs, or into a 400 refusal holding the status, code and
 * message to answer with. Both decoders pass the bytes through one shared JSON-object check, then
 * test fields in a fixed order and stop at the first failure, so a client hears of one problem at
 * a time. No state is kept between calls.
 */
#include "localcloud/server/requests.h"

#include <cmath>

#include "base/text.h"

namespace tessaro::localcloud {

namespace {

std::unexpected<BadRequest> bad(std::string message) { return std::unexpected(BadRequest{400, "bad_request", "INVALID_REQUEST", std::move(message)}); }

Decoded<json> object_body(std::string_view body) {
  auto j = parse_json(body);
  // Valid JSON that is not an object, such as [1] or "x", gets the same refusal as broken JSON.
  if (!j || !j->is_object())
    return std::unexpected(BadRequest{400, "bad_request", "INVALID_JSON", "The request body must be a JSON object."});
  return std::move(*j);
}

}  // namespace

// Upper-case digits fail too, so a given hash has only one accepted spelling.
bool is_hex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Decoded<PieceRequest> decode_piece_request(std::string_view text) {
  auto body = object_body(text);
  if (!body) return std::unexpected(body.error());
  const json& b = *body;
  PieceRequest out;
  if (!b.contains("uploadId") || !b["uploadId"].is_string() || b["uploadId"].get<std::string>().empty())
    return bad("\"uploadId\" is required.");
  out.upload_id = b["uploadId"].get<std::string>();
  // Optional: when absent, session_id stays empty, just as if the client had sent "".
  if (b.contains("sessionId")) {
    if (!b["sessionId"].is_string()) return bad("\"sessionId\" must be a string.");
    out.session_id = b["sessionId"].get<std::string>();
  }
  if (!b.contains("words") || !b["words"].is_array() || b["words"].empty())
    return bad("\"words\" must be a list of at least one {\"start\", \"end\"}.");
  // Checked before the reserve and the loop, so the list's length bounds the work done below.
  if (b["words"].size() > static_cast<size_t>(kPieceWordLimit))
    return std::unexpected(BadRequest{400, "word-limit", "WORD_LIMIT",
                                      format("At most %d words can be requested at once.", {kPieceWordLimit})});
  out.words.reserve(b["words"].size());
  for (const auto& w : b["words"]) {
    if (!w.is_object() || !w.contains("start") || !w.contains("end") || !w["start"].is_number() ||
        !w["end"].is_number())
      return bad("Every word needs a numeric \"start\" and \"end\".");
    WordRange r{w["start"].get<double>(), w["end"].get<double>()};
    // Bounding end at 1e6 seconds also bounds start, and keeps the microsecond values below at
    // 1e12 or less, well inside int64_t.
    if (!std::isfinite(r.start) || !std::isfinite(r.end) || r.start < 0 || r.end <= r.start || r.end > 1e6)
      return bad("Every word needs 0 ≤ start < end.");
    // Rounds to the nearest microsecond instead of truncating: 1.2345678 s becomes 1234568, not
    // 1234567.
    r.start_us = std::llround(r.start * 1e6);
    r.end_us = std::llround(r.end * 1e6);
    out.words.push_back(r);
  }
  return out;
}

Decoded<PrepareRequest> decode_prepare_request(std::string_view text) {
  auto body = object_body(text);
  if (!body) return std::unexpected(body.error());
  const json& b = *body;
  PrepareRequest u;
  // A resume id wins: the other fields are neither checked nor copied, and keep their defaults.
  if (b.contains("resumeUploadId")) {
    const auto& v = b["resumeUploadId"];
    if (!v.is_string()) return bad("\"resumeUploadId\" must be a string.");
    u.resume_upload_id = v.get<std::string>();
    return u;
  }
  if (!b.contains("fileName") || !b["fileName"].is_string() || b["fileName"].get<std::string>().empty())
    return bad("\"fileName\" is required.");
  if (!b.contains("contentType") || !b["contentType"].is_string()) return bad("\"contentType\" is required.");
  // A number written with a fraction, such as 5.0, is refused; zero and negative integers pass
  // this check.
  if (!b.contains("sizeBytes") || !b["sizeBytes"].is_number_integer()) return bad("\"sizeBytes\" must be an integer.");
  if (!b.contains("file_hash") || !b["file_hash"].is_string() || !is_hex64(b["file_hash"].get<std::string>()))
    return bad("\"file_hash\" must be 64 lower-case hexadecimal digits.");
  if (b.contains("durationSeconds") && !b["durationSeconds"].is_number()) return bad("\"durationSeconds\" must be a number.");
  if (b.contains("waitForCapacity") && !b["waitForCapacity"].is_boolean())
    return bad("\"waitForCapacity\" must be true or false.");
  u.file_name = b["fileName"].get<std::string>();
  u.content_type = b["contentType"].get<std::string>();
  u.size_bytes = b["sizeBytes"].get<int64_t>();
  u.file_hash = b["file_hash"].get<std::string>();
  // The type was checked above, so this either reads a number or falls back to 0 when the field is
  // absent.
  u.duration_hint = b.value("durationSeconds", 0.0);
  return u;
}

}  // namespace tessaro::localcloud
