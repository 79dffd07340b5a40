#pragma once
// Decodes a song ahead of its export, on a thread of its own, into the kept decode (see
// decode_cache.h): the editor starts it while the song is transcribed, a far longer wait, so
// that the first export finds the song decoded and starts encoding at once. One song at a
// time: starting another, or stopping, ends the decode under way. A decode that fails is
// simply not kept; the export decodes and reports the failure itself.
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "render/ffmpeg_child.h"

namespace tessaro::render {

class DecodeAhead {
 public:
  DecodeAhead() = default;
  ~DecodeAhead();
  DecodeAhead(const DecodeAhead&) = delete;
  DecodeAhead& operator=(const DecodeAhead&) = delete;

  // The decode's sample file goes to the system's temporary folder.
  void start(FfmpegTool tool, std::filesystem::path song);
  // Ends the decode under way, if any, and waits for its end.
  void stop();
  // Waits until the decode of `song` (the same file, however spelled) under way ends, or
  // `ctx` does; returns at once when no decode of that song is under way. The decode is
  // kept (or not) by then.
  void wait_for(const Ctx& ctx, const std::filesystem::path& song);

 private:
  struct Run {
    std::filesystem::path song;
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
  };
  std::mutex mu_;
  Ctx ctx_;
  std::thread thread_;
  std::shared_ptr<Run> run_;
};

}  // namespace tessaro::render
