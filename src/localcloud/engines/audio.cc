/*
 * Runs ffprobe and ffmpeg on a file and turns their captured output into a length in seconds or a
 * vector of samples, with each error naming the step that failed.
 */
#include "localcloud/engines/audio.h"

#include <charconv>
#include <cstring>

#include "base/json.h"
#include "base/text.h"
#include "proc/tools.h"

namespace tessaro::localcloud {

Result<double> probe_duration(const Ctx& ctx, const std::filesystem::path& path) {
  auto runner = proc::ToolRunner::core();
  auto r = runner.run_with_fallback(ctx, "ffprobe",
                                    {"-v", "quiet", "-print_format", "json", "-show_format", path.string()});
  if (!r.ok()) return fail(errorf("probing the audio: %w", {*r.error}));
  auto j = parse_json(r.out);
  if (!j || !j->is_object()) return fail("probing the audio: unreadable ffprobe output");
  const json& fmt = (*j)["format"];
  // ffprobe prints the duration as a JSON string, not a number, hence the string test and the
  // parse below.
  if (!fmt.is_object() || !fmt.contains("duration") || !fmt["duration"].is_string()) {
    return fail("probing the audio: no duration");
  }
  std::string text = fmt["duration"].get<std::string>();
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be a number, so "12.5s" fails at the "s". Writing !(v > 0) rejects NaN
  // along with zero and negatives.
  if (ec != std::errc() || p != text.data() + text.size() || !(v > 0)) {
    return fail(format("probing the audio: bad duration %q", {text}));
  }
  return v;
}

Result<std::vector<int16_t>> decode_for_speech(const Ctx& ctx, const std::filesystem::path& path) {
  auto runner = proc::ToolRunner::core();
  auto r = runner.run_with_fallback(ctx, "ffmpeg",
                                    {"-nostdin", "-hide_banner", "-loglevel", "error", "-i", path.string(),
                                     "-vn", "-ac", "1", "-ar", "16000", "-f", "s16le", "-"});
  if (!r.ok()) {
    return fail(errorf("decoding the audio: %w: %s", {*r.error, std::string(trim(r.err_text))}));
  }
  // Two bytes make a sample, and an odd last byte is dropped. The bytes are copied unswapped, so
  // the s16le output relies on a little-endian host. Empty output gives an empty vector, not an
  // error.
  std::vector<int16_t> pcm(r.out.size() / 2);
  std::memcpy(pcm.data(), r.out.data(), pcm.size() * 2);
  return pcm;
}

}  // namespace tessaro::localcloud
