#pragma once
// The request bodies of the routes that take more than a flag or two, read apart from the
// route so any bytes can be checked against them. Every body is first one JSON object,
// nesting at most kMaxJsonDepth (base/json.h), of at most the service's body cap.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tessaro::localcloud {

// What a route answers a body it refuses with (a refusal body, http_util.h).
struct BadRequest {
  int status = 400;
  std::string error = "bad_request";
  std::string code = "INVALID_REQUEST";
  std::string message;
};
template <class T>
using Decoded = std::expected<T, BadRequest>;

// Words one pieces request may name; a longer list is refused before any word is read.
inline constexpr int kPieceWordLimit = 200;

struct WordRange {
  double start = 0, end = 0;
  int64_t start_us = 0, end_us = 0;
};

// editor/ensure, editor/status and editor/pieces: {"uploadId", "sessionId"?, "words": [{start, end}]}.
struct PieceRequest {
  std::string upload_id;
  std::string session_id;
  std::vector<WordRange> words;
};
Decoded<PieceRequest> decode_piece_request(std::string_view body);

// transcribe/prepare: a resumed upload's id, or a new file's description.
struct PrepareRequest {
  std::optional<std::string> resume_upload_id;
  std::string file_name, content_type, file_hash;
  int64_t size_bytes = 0;
  double duration_hint = 0;
};
// Type and form only; the content type, size cap and plan are the route's to judge.
Decoded<PrepareRequest> decode_prepare_request(std::string_view body);

bool is_hex64(const std::string& s);

}  // namespace tessaro::localcloud
