#pragma once
// The part of a render that need not wait for the whole analysis: while the song still
// decodes, a thread renders into the encoder the frames whose sound is already settled,
// reading each frame as soon as it is decoded. Settled is everything before the first edit
// that depends on the analysis (all of the song when none does); with a level trace, a
// level-matched effect settles as soon as the music 2 s either side of it is measured and
// clean enough to place it (a word that needs the whole song's clean level, a repeat word, or
// any word of a song with identical channels so far waits for the end). The render after the
// analysis goes on from where this stopped, so the encoder is busy while the decoder runs.
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "render/edit_layout.h"
#include "render/ffmpeg_child.h"
#include "render/level_trace.h"
#include "render/sample_file.h"
#include "render/sound_cache.h"

namespace tessaro::render {

class PrefixRender {
 public:
  // Renders the settled frames of `layout` (laid out without the analysis: no gains, no
  // repeat plan) from `file` into `encoder`, block by block as the decode provides them;
  // stops when the unsettled part begins or the file ends. `trace` (may be null) follows the
  // level analysis; `sound` gives the scratch or custom sound, decoded and measured, once it
  // is (nothing when it cannot be): until then its words wait.
  PrefixRender(const Ctx& ctx, FfmpegChild& encoder, std::shared_ptr<const SampleFile> file, EditLayout layout,
               bool needs_analysis, const LevelTrace* trace,
               std::shared_future<std::optional<DecodedSound>> sound,
               size_t block_frames);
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
  // Renders [from, to) with the gains settled so far; false when the song ended there or the
  // render must stop.
  bool render_segment(const SongSource& song, const std::vector<double>& gains, int64_t from, int64_t to);
  // Settles what the trace now allows; true when some word settled.
  bool settle(const LevelTrace::Snapshot& snap, std::vector<bool>& settled, std::vector<double>& gains);

  Ctx ctx_;
  FfmpegChild& encoder_;
  std::shared_ptr<const SampleFile> file_;
  EditLayout layout_;
  bool needs_analysis_;
  const LevelTrace* trace_;
  std::shared_future<std::optional<DecodedSound>> sound_;
  std::vector<effects::Window> protected_;
  size_t block_;
  Outcome outcome_;
  std::thread thread_;
};

}  // namespace tessaro::render
