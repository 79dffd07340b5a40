#pragma once
// The part of a render that need not wait for the analysis: while the song still decodes, a
// thread renders the frames before the first edit that depends on the song's levels or tempo
// (all of them when none does) into the encoder, reading each frame as soon as it is decoded.
// The render after the analysis goes on from where this stopped, so the encoder is busy while
// the decoder runs instead of after it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "base/context.h"
#include "render/edit_layout.h"
#include "render/ffmpeg_child.h"
#include "render/sample_file.h"

namespace tessaro::render {

class PrefixRender {
 public:
  // Renders frames [0, until) of `layout` (laid out without the analysis) from `file` into
  // `encoder`, block by block as the decode provides them; stops early when the file ends.
  PrefixRender(const Ctx& ctx, FfmpegChild& encoder, std::shared_ptr<const SampleFile> file, EditLayout layout,
               int64_t until, size_t block_frames);
  // Kills the encoder if the render was not joined: the render is being abandoned.
  ~PrefixRender();
  PrefixRender(const PrefixRender&) = delete;
  PrefixRender& operator=(const PrefixRender&) = delete;

  struct Outcome {
    int64_t delivered = 0;        // frames written to the encoder, in whole blocks from 0
    std::optional<Error> fatal;   // a failure of ours (reading the decoded song)
    bool encoder_gone = false;    // a write failed: the encoder's exit tells why
  };
  // Waits for the thread (the file must end for it to end).
  Outcome join();

 private:
  void run();

  Ctx ctx_;
  FfmpegChild& encoder_;
  std::shared_ptr<const SampleFile> file_;
  EditLayout layout_;
  int64_t until_;
  size_t block_;
  Outcome outcome_;
  std::thread thread_;
};

}  // namespace tessaro::render
