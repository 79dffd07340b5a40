#pragma once
// The one decode of a render: FFmpeg turns the source into 32-bit float stereo at 44.1 kHz
// on a pipe; the frames go to a sample file, and the same stream, folded to the low-rate
// mono signal the level and tempo analysis are defined on, is measured as it passes.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "effects/levels.h"
#include "render/ffmpeg_child.h"
#include "render/level_trace.h"
#include "render/sample_file.h"

namespace tessaro::render {

struct Decoded {
  std::shared_ptr<SampleFile> samples;
  // Levels (and the tempo when asked for), or why they could not be measured.
  Result<effects::SourceAnalysis> analysis;
};

// FFmpeg's arguments for the decode (without the program).
std::vector<std::string> decode_args(const std::filesystem::path& source);

// One decode run with one FFmpeg, no second attempt: the decoded audio, a failure of ours
// (fatal), or how FFmpeg failed (outcome). Several may run at once on different threads.
// The frames go to `into` when given (someone may be reading it as it grows; it is finished
// or abandoned when this returns), else to a new sample file in temp_dir. `trace`, when
// given, follows the level analysis and is ended when this returns. `started` is the decoder
// already started with decode_args(source) (the render starts it before anything else, since
// every frame waits for it); none: started here.
struct DecodeAttempt {
  std::optional<Decoded> decoded;
  std::optional<Error> fatal;
  FfmpegChild::Outcome outcome;
};
DecodeAttempt decode_once(const Ctx& ctx, const std::filesystem::path& exe, const std::filesystem::path& source,
                          bool with_tempo, const std::filesystem::path& temp_dir,
                          std::shared_ptr<SampleFile> into = nullptr, LevelTrace* trace = nullptr,
                          std::optional<Result<std::unique_ptr<FfmpegChild>>> started = std::nullopt);

// A failing FFmpeg gives ffmpeg_error(); a source that decodes to nothing fails too. The run
// is tried once more with tool.retry's copy when it says so. `first` is a run of tool.path
// already made (on another thread, say); the second attempt is decided here.
Result<Decoded> decode_audio(const Ctx& ctx, const FfmpegTool& tool, const std::filesystem::path& source,
                             bool with_tempo, const std::filesystem::path& temp_dir, DecodeAttempt first);
Result<Decoded> decode_audio(const Ctx& ctx, const FfmpegTool& tool, const std::filesystem::path& source,
                             bool with_tempo, const std::filesystem::path& temp_dir);

// Folds interleaved stereo 44.1 kHz float frames to 22.05 kHz mono 16-bit little-endian: the
// average of each pair of frames, both channels. `carry` holds an unpaired last frame.
class AnalysisFolder {
 public:
  void fold(const float* frames, size_t count, std::string& out);
  void flush(std::string& out);

 private:
  bool has_carry_ = false;
  float carry_ = 0;
};

}  // namespace tessaro::render
