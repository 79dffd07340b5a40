#pragma once
// The encoding half of a render: a second FFmpeg reads the rendered frames from a pipe and
// writes the output format, so encoding runs on its own core while the next frames render.
#include <filesystem>
#include <string>
#include <vector>

namespace tessaro::render {

struct OutputFormat {
  std::string codec;
  std::string bitrate;
  std::string rate;
};
// "opus": libopus 128k at 48 kHz; "wav": the engine's own float frames, unencoded (what a
// render's samples are compared on); anything else: libmp3lame 320k at 44.1 kHz. Always stereo.
OutputFormat output_format(const std::string& name);

// FFmpeg's arguments (without the program): the frames on standard input, the output
// format's codec, rate and channels; the container follows the output's extension. With
// `source_metadata` the source is opened as a second input only for its metadata (the tags an
// encode of the file itself would carry). That second input costs more than its probe: with
// two inputs FFmpeg (before 6.1) reads each on a thread of its own and, whenever the pipe has
// not yet delivered, naps 10 ms instead of waiting for the data. So it is left out whenever
// the caller puts the source's own tags in afterwards, and otherwise both inputs are read
// without those threads ("-thread_queue_size 0"; later versions take 0 as their default).
std::vector<std::string> encode_args(const std::filesystem::path& source, const std::filesystem::path& output,
                                     const OutputFormat& format, bool source_metadata = true);

}  // namespace tessaro::render
