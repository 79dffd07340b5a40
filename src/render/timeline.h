#pragma once
// The sample timeline of a render: the song, turned down where ducks lie on it (a mute window
// takes it away entirely), plus every replacement stream sounding at that moment, summed.
// Every edit is one of these two shapes; an instrumental piece is a replacement with its
// envelope and a duck of the same envelope, so the song under it gets the complement.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"

namespace tessaro::render {

// Frames [begin, end) on the timeline.
struct FrameSpan {
  int64_t begin = 0;
  int64_t end = 0;
  int64_t length() const { return end - begin; }
  bool overlaps(int64_t from, int64_t to) const { return begin < to && end > from; }
};

// The song's interleaved stereo frames; frames past its end read as silence.
class SongSource {
 public:
  virtual ~SongSource() = default;
  virtual int64_t frames() const = 0;
  virtual Result<> read(int64_t from, size_t count, float* out) const = 0;
};

// How much of the song a stretch of the timeline takes away (weight 0 keeps it, 1 removes it).
class Duck {
 public:
  virtual ~Duck() = default;
  virtual FrameSpan span() const = 0;
  // Multiplies gain[i], the song's gain at frame from + i, by 1 - weight, for every frame of
  // [from, from + count) inside the span.
  virtual void apply(int64_t from, size_t count, float* gain) const = 0;
};

// A sound laid on the timeline over its span.
class Replacement {
 public:
  virtual ~Replacement() = default;
  virtual FrameSpan span() const = 0;
  // Adds frames [from, from + count) of the stream, interleaved stereo, into out. The range
  // lies inside the span, and calls come in timeline order.
  virtual Result<> add_to(int64_t from, size_t count, float* out) = 0;
  // The timeline has passed the span: whatever the stream holds can go.
  virtual void release() {}
};

// Silence under a window, reached through a short linear ramp inside each edge so the cut
// does not click; the ramp is at most ramp_frames and at most half the window.
class MuteDuck : public Duck {
 public:
  MuteDuck(FrameSpan span, int64_t ramp_frames);
  FrameSpan span() const override { return span_; }
  void apply(int64_t from, size_t count, float* gain) const override;
  static constexpr int64_t kDefaultRampFrames = 176;  // 4 ms at 44.1 kHz

 private:
  FrameSpan span_;
  int64_t ramp_;
};

class Timeline {
 public:
  explicit Timeline(const SongSource& song) : song_(song) {}
  Timeline(const Timeline&) = delete;
  Timeline& operator=(const Timeline&) = delete;

  void add_duck(std::unique_ptr<Duck> duck);
  void add(std::unique_ptr<Replacement> stream);
  size_t replacements() const { return streams_.size(); }
  size_t ducks() const { return ducks_.size(); }
  int64_t frames() const { return song_.frames(); }

  // The song with every duck applied, without replacements: what repeat donors are cut from,
  // so a donor never carries another word's replacement. Random access.
  Result<> read_ducked_song(int64_t from, size_t count, float* out) const;

  // The finished frames [from, from + count). Calls must move forward through the timeline:
  // streams behind the position are released.
  Result<> render(int64_t from, size_t count, float* out);

 private:
  void prepare();
  void duck_gains(int64_t from, size_t count, std::vector<float>& gain, bool& any) const;

  const SongSource& song_;
  std::vector<std::unique_ptr<Duck>> ducks_;        // sorted by start once prepared
  std::vector<int64_t> duck_max_end_;               // running maximum of the ends in that order
  std::vector<std::unique_ptr<Replacement>> streams_;  // sorted by start once prepared
  bool prepared_ = false;
  size_t next_stream_ = 0;
  std::vector<Replacement*> active_;
  std::vector<float> gain_;
  mutable std::vector<float> donor_gain_;  // read_ducked_song's, kept apart from render's
};

}  // namespace tessaro::render
