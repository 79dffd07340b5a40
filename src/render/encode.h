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
// "opus": libopus 128k at 48 kHz; anything else: libmp3lame 320k at 44.1 kHz. Always stereo.
OutputFormat output_format(const std::string& name);

// FFmpeg's arguments (without the program): the frames on standard input, the source opened
// only for its metadata (the tags an encode of the file itself would carry), the output
// format's codec, rate and channels. The container follows the output's extension.
std::vector<std::string> encode_args(const std::filesystem::path& source, const std::filesystem::path& output,
                                     const OutputFormat& format);

}  // namespace tessaro::render
