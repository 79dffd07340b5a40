/*
 * Remembers in a sidecar file how an output was made, and later decides from it whether that
 * output can stand. write_sidecar stores the source's name, size and modification time, the effect
 * and the report record; finished_output compares them with the present state and returns the
 * record. Any doubt gives none, which costs a repeated run but does not keep a stale output.
 */
#include "cli/skip_existing.h"

#include "base/crypto.h"
#include "base/file.h"
#include "base/files.h"

namespace tessaro::cli {

namespace fs = std::filesystem;

namespace {

// A sidecar is a few kilobytes; anything far larger is not ours.
constexpr size_t kMaxSidecar = 4 << 20;

}  // namespace

fs::path sidecar_path(const fs::path& output) {
  // "out/a.mp3" gets "out/.a.mp3.tessaro.json".
  return output.parent_path() / ("." + output.filename().string() + ".tessaro.json");
}

Result<> write_sidecar(const fs::path& source, const fs::path& output, const std::string& effect,
                       const ReportRecord& record) {
  auto info = stat_path(source);
  if (!info) return fail(info.error());
  // The name is stored as hex because it need not be valid UTF-8 and must compare exactly. The
  // folder is not part of it, so moving source and output elsewhere keeps the match.
  ordered_json j = {{"tool", "tessaro"},        {"sourceNameHex", hex_encode(source.filename().string())},
                    {"sourceSize", info->size}, {"sourceMtimeNs", info->mtime_ns},
                    {"effect", effect},         {"record", report_json(record)}};
  // The replace handler substitutes invalid UTF-8 where dump() would throw. Paths inside the
  // record may therefore be altered, and the source is matched by the hex name instead.
  return replace_file(sidecar_path(output),
                      j.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n");
}

std::optional<ReportRecord> finished_output(const fs::path& source, const fs::path& output,
                                            const std::string& effect) {
  auto text = read_file_limited(sidecar_path(output), kMaxSidecar);
  if (!text) return std::nullopt;
  auto doc = parse_json(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json& j = *doc;
  // These cheap comparisons come before the hash, which has to read the whole output.
  auto src = stat_path(source);
  auto out = stat_path(output);
  if (!src || !out || !out->regular) return std::nullopt;
  try {
    if (j.at("tool") != "tessaro" || j.at("sourceNameHex") != hex_encode(source.filename().string()) ||
        j.at("sourceSize").get<uint64_t>() != src->size ||
        j.at("sourceMtimeNs").get<int64_t>() != src->mtime_ns || j.at("effect") != effect)
      return std::nullopt;
  } catch (const json::exception&) {
    return std::nullopt;
  }
  auto record = report_from_json(j.at("record"));
  // Without a recorded digest the output cannot be verified.
  if (!record || record->sha256.empty()) return std::nullopt;
  // The output must be the very bytes that were finished, not a copy cut short or edited since.
  auto digest = file_sha256(output);
  if (!digest || *digest != record->sha256) return std::nullopt;
  return record;
}

}  // namespace tessaro::cli
