/*
 * Turns one line of JSON into a BatchProgress and back. Decoding parses the line, restores raw
 * bytes in its strings, then reads the members into the record and reports the first error found.
 * Encoding builds an ordered object and converts its strings to text form just before dumping. The
 * two directions mirror each other, so a member added to the record needs the same key in both.
 */
#include "base/batch_progress.h"

#include <cmath>

#include "base/byte_text.h"
#include "base/json_decode.h"

namespace tessaro {

namespace {

// Fills w from one entry of the list. The key "aiReason" is camel case, unlike the record's own
// members, and the encoder must spell it the same way.
Result<> decode_word(const json& j, BatchFlaggedWord& w) {
  if (auto r = expect_object(j, "flagged word"); !r) return r;
  // The braced list is built before the loop starts, so every member is decoded even when an
  // earlier one failed. The error returned is the first in list order, and w may then be partly
  // filled.
  for (auto r : {decode_member(j, "word", w.word), decode_member(j, "start", w.start), decode_member(j, "end", w.end),
                 decode_member(j, "confidence", w.confidence), decode_member(j, "action", w.action),
                 decode_member(j, "aiReason", w.ai_reason)})
    if (!r) return r;
  return {};
}

}  // namespace

Result<BatchProgress> decode_batch_progress(std::string_view line) {
  // With exceptions turned off, a malformed line gives a discarded value, tested next, instead of
  // a throw.
  json j = json::parse(line, nullptr, false);
  if (j.is_discarded()) return fail("not JSON");
  // A path's bytes travel in their text form; the record holds the bytes again.
  json_text_to_bytes(j);
  if (auto r = expect_object(j, "batch progress"); !r) return fail(r.error());
  BatchProgress p;
  for (auto r : {decode_member(j, "event", p.event), decode_member(j, "index", p.index),
                 decode_member(j, "total", p.total), decode_member(j, "file", p.file),
                 decode_member(j, "stage", p.stage), decode_member(j, "count", p.count),
                 decode_member(j, "reason", p.reason), decode_member(j, "output", p.output),
                 decode_member(j, "words_muted", p.words_muted), decode_member(j, "duration_sec", p.duration_sec),
                 decode_member(j, "ai_status", p.ai_status), decode_member(j, "ai_error", p.ai_error),
                 decode_member(j, "error", p.error), decode_member(j, "code", p.code),
                 decode_member(j, "backend_error", p.backend_error), decode_member(j, "backend_code", p.backend_code),
                 decode_member(j, "succeeded", p.succeeded), decode_member(j, "failed", p.failed),
                 decode_member(j, "total_words_muted", p.total_words_muted), decode_member(j, "version", p.version),
                 decode_member(j, "commit", p.commit)})
    if (!r) return fail(r.error());
  // Kept out of the list above because the field is optional: absent or null leaves it empty,
  // while 0 is stored as a value.
  if (auto it = j.find("current"); it != j.end() && !it->is_null()) {
    long long v = 0;
    if (auto r = decode(*it, v); !r) return fail(r.error());
    p.current = v;
  }
  // Absent or null means no words; one bad entry fails the whole line.
  if (auto it = j.find("flagged_words"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return fail(type_mismatch(*it, "list"));
    for (const auto& w : *it) {
      BatchFlaggedWord word;
      if (auto r = decode_word(w, word); !r) return fail(r.error());
      p.flagged_words.push_back(std::move(word));
    }
  }
  return p;
}

ordered_json encode_batch_progress(const BatchProgress& p) {
  ordered_json j;
  j["event"] = p.event;
  j["index"] = p.index;
  j["total"] = p.total;
  // ordered_json keeps insertion order, so the order of the calls below is the order of the
  // members in the line.
  auto text = [&j](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  auto number = [&j](const char* key, long long v) {
    if (v != 0) j[key] = v;
  };
  text("file", p.file);
  text("stage", p.stage);
  if (p.current) j["current"] = *p.current;
  number("count", p.count);
  text("reason", p.reason);
  text("output", p.output);
  number("words_muted", p.words_muted);
  if (!p.flagged_words.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& w : p.flagged_words) {
      ordered_json e;
      e["word"] = w.word;
      e["start"] = w.start;
      e["end"] = w.end;
      e["confidence"] = w.confidence;
      if (!w.action.empty()) e["action"] = w.action;
      if (!w.ai_reason.empty()) e["aiReason"] = w.ai_reason;
      list.push_back(std::move(e));
    }
    j["flagged_words"] = std::move(list);
  }
  // JSON has no spelling for NaN or infinity; such a duration is left out like a zero one.
  if (p.duration_sec != 0 && std::isfinite(p.duration_sec)) j["duration_sec"] = p.duration_sec;
  text("ai_status", p.ai_status);
  text("ai_error", p.ai_error);
  text("error", p.error);
  number("code", p.code);
  text("backend_error", p.backend_error);
  text("backend_code", p.backend_code);
  number("succeeded", p.succeeded);
  number("failed", p.failed);
  number("total_words_muted", p.total_words_muted);
  text("version", p.version);
  text("commit", p.commit);
  return j;
}

std::string batch_progress_line(const BatchProgress& p) {
  ordered_json j = encode_batch_progress(p);
  // A file name need not be UTF-8: its text form lets a reader find the very file it named.
  json_bytes_to_text(j);
  // Indent -1 gives a single line, as line feeds inside strings are escaped. The replace handler
  // puts U+FFFD for invalid UTF-8, where the default one would throw.
  return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace tessaro
