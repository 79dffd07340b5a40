#pragma once
// The tag steps of a render, shared by the editor's export and the core library's render.
// Tags are a courtesy: a failure is reported as a warning and never fails the render. The two
// callers differ only in where those lines go, which the reporter carries.
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/log_fn.h"
#include "metadata/id3.h"

namespace tessaro::metadata {

struct TagReporter {
  LogFn warn;  // capture and restore failures
  LogFn note;  // successful captures and restores; empty: quiet

  // The editor prints its warnings to standard output and never notes successes.
  static TagReporter editor();
  // The core library writes to its standard log (standard error with a time stamp); verbose
  // adds the success lines.
  static TagReporter core(bool verbose = false);
};

// The source's tags when the format is exactly "mp3"; nothing for any other format or when
// they cannot be captured (then a warning).
std::optional<ID3> preserve_id3_metadata(const std::filesystem::path& source, std::string_view format,
                                         const TagReporter& reporter);
// Puts captured tags back into the rendered file when the format is exactly "mp3" and there
// is something to put back; a failure is only a warning.
void restore_id3_metadata(const std::filesystem::path& output, std::string_view format,
                          const std::optional<ID3>& tags, const TagReporter& reporter);

}  // namespace tessaro::metadata
