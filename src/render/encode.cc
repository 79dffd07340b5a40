/*
 * Maps a format name to encoder settings and builds the FFmpeg argument list from them. The order
 * matters, because FFmpeg applies options to the next input or output named after them.
 */
#include "render/encode.h"

#include "proc/tools.h"

namespace tessaro::render {

OutputFormat output_format(const std::string& name) {
  if (name == "opus") return {"libopus", "128k", "48000"};
  if (name == "wav") return {"pcm_f32le", "", "44100"};
  return {"libmp3lame", "320k", "44100"};
}

std::vector<std::string> encode_args(const std::filesystem::path& source, const std::filesystem::path& output,
                                     const OutputFormat& f, bool source_metadata) {
  std::vector<std::string> args = {"-v", "error"};
  if (source_metadata) args.insert(args.end(), {"-thread_queue_size", "0"});
  args.insert(args.end(), {"-f", "f32le", "-ar", "44100", "-ac", "2", "-i", "pipe:0"});
  // Audio is mapped from input 0, the pipe, and tags from input 1, the source file.
  if (source_metadata)
    args.insert(args.end(), {"-thread_queue_size", "0", "-i", proc::tool_file_arg(source), "-map", "0:a", "-map_metadata", "1"});
  args.insert(args.end(), {"-c:a", f.codec});
  // Float PCM has no bitrate to choose, so the option is left out.
  if (!f.bitrate.empty()) args.insert(args.end(), {"-b:a", f.bitrate});
  args.insert(args.end(), {"-ar", f.rate, "-ac", "2", "-y", proc::tool_file_arg(output)});
  return args;
}

}  // namespace tessaro::render
