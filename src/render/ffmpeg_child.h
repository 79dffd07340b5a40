#pragma once
// One FFmpeg process of a render: started with an argument list, its standard error drained
// on a thread of its own (a chatty child must never block on a full pipe), killed when the
// render's context ends or when the render gives up on it.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/process.h"

namespace tessaro::render {

// The FFmpeg a render runs, and the rule for a second attempt: given how a run of `path`
// failed, the copy to run once more (the system's, when a shipped copy could not start).
struct FfmpegTool {
  std::filesystem::path path;
  std::function<std::optional<std::filesystem::path>(const std::optional<Error>& error, const std::string& err_text)>
      retry;
};

// A failed FFmpeg run, as the render reports it: the exit error (or why it could not start)
// and everything the process wrote to standard error. Payload of the render's error.
struct FfmpegFailure {
  Error error;
  std::string err_text;
};
// "error executing ffmpeg: %v\nFFmpeg output: %s" carrying the failure as payload.
Error ffmpeg_error(FfmpegFailure failure);

class FfmpegChild {
 public:
  static Result<std::unique_ptr<FfmpegChild>> start(const Ctx& ctx, const std::filesystem::path& exe,
                                                    const std::vector<std::string>& args, bool pipe_stdin);
  ~FfmpegChild();
  FfmpegChild(const FfmpegChild&) = delete;
  FfmpegChild& operator=(const FfmpegChild&) = delete;

  platform::Process& process() { return *process_; }
  void kill() { process_->kill(); }
  // Closes standard input, waits for the end and collects standard error. The error is the
  // context's when it ended the run, else the exit status; none on success.
  struct Outcome {
    std::optional<Error> error;
    std::string err_text;
  };
  Outcome finish();

 private:
  FfmpegChild() = default;
  Ctx ctx_;
  std::shared_ptr<platform::Process> process_;
  int hook_ = -1;
  std::string err_text_;
  std::thread drain_;
  bool finished_ = false;
};

}  // namespace tessaro::render
