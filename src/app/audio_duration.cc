/*
 * Runs ffprobe on a file and reads the seconds it prints, with 0 standing for every failure.
 */
#include "app/audio_duration.h"

#include <charconv>
#include <cmath>

#include "base/text.h"

namespace tessaro::app {

double render_duration(const proc::ToolRunner& tools, const std::filesystem::path& path) {
  auto r = tools.run_with_fallback(Context::background(), "ffprobe",
                                   {"-v", "error", "-show_entries", "format=duration", "-of",
                                    "default=noprint_wrappers=1:nokey=1", proc::tool_file_arg(path)});
  if (!r.ok()) return 0;
  std::string_view text = trim(r.out);
  double v = 0;
  auto p = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be a number: "N/A" does not parse, "12.5x" stops early and "inf" parses
  // but is not finite, so each gives 0.
  if (p.ec != std::errc() || p.ptr != text.data() + text.size() || !std::isfinite(v) || v <= 0) return 0;
  return v;
}

}  // namespace tessaro::app
