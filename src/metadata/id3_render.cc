/*
 * Carries ID3 tags across an mp3 render: the optional that preserve_id3_metadata takes from the
 * source is later handed to restore_id3_metadata for the output. Both return quietly for other
 * formats, and neither passes a failure on to its caller; it goes to the reporter's warn callback
 * when there is one.
 */
#include "metadata/id3_render.h"

#include <string>

#include "base/standard_log.h"
#include "base/text.h"

namespace tessaro::metadata {

namespace {

constexpr std::string_view kMP3 = "mp3";

}  // namespace

TagReporter TagReporter::editor() {
  return TagReporter{[](std::string_view line) { print_line(stdout, line); }, nullptr};
}

TagReporter TagReporter::core(bool verbose) {
  // An empty LogFn tests false, so the note calls below are skipped unless verbose is set.
  return TagReporter{standard_log, verbose ? LogFn(standard_log) : LogFn()};
}

std::optional<ID3> preserve_id3_metadata(const std::filesystem::path& source, std::string_view format,
                                         const TagReporter& reporter) {
  if (format != kMP3) return std::nullopt;
  auto tags = capture_id3(source);
  if (!tags) {
    if (reporter.warn)
      reporter.warn(
          tessaro::format("[metadata] WARNING: could not preserve source tags; DJ cues and other embedded "
                          "metadata may be missing: %v",
                          {tags.error()}));
    return std::nullopt;
  }
  if (reporter.note) reporter.note("[metadata] captured original ID3 tags");
  return std::move(*tags);
}

void restore_id3_metadata(const std::filesystem::path& output, std::string_view format,
                          const std::optional<ID3>& tags, const TagReporter& reporter) {
  // Covers both a failed capture and a source whose tags were empty, so the output is left
  // untouched.
  if (format != kMP3 || !tags || tags->empty()) return;
  if (auto r = restore(*tags, output); !r) {
    if (reporter.warn)
      reporter.warn(
          tessaro::format("[metadata] WARNING: clean audio saved, but original tags (DJ cues, artwork) could "
                          "not be restored: %v",
                          {r.error()}));
    return;
  }
  if (reporter.note) reporter.note("[metadata] restored original ID3 tags");
}

}  // namespace tessaro::metadata
