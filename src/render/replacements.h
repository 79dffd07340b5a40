#pragma once
// The replacement streams of the edit actions. Each plays over one edit window, with the
// short fades at both ends that keep its edges from clicking.
#include <cstdint>
#include <memory>
#include <vector>

#include "render/dsp.h"
#include "render/timeline.h"

namespace tessaro::render {

// A window on the timeline and the length of the fade at each of its ends, in frames.
struct Placement {
  FrameSpan span;
  int64_t fade = 0;
};

// Multiplies interleaved stereo frames at offsets [offset, offset + count) of a window of
// `length` frames by the fade-in and fade-out gains.
void apply_fades(float* frames, int64_t offset, size_t count, int64_t length, int64_t fade);

// A mono signal made on the spot, heard on both channels with the given gains.
class Generator {
 public:
  virtual ~Generator() = default;
  // Writes the signal's frames [offset, offset + count), counted from the window start;
  // calls come in order.
  virtual void fill(int64_t offset, size_t count, float* mono) = 0;
};

class Tone : public Generator {
 public:
  Tone(double hz, double amplitude) : hz_(hz), amplitude_(amplitude) {}
  void fill(int64_t offset, size_t count, float* mono) override;

 private:
  double hz_, amplitude_;
};

class Noise : public Generator {
 public:
  Noise(uint64_t seed, double amplitude) : noise_(seed), amplitude_(amplitude) {}
  void fill(int64_t offset, size_t count, float* mono) override;

 private:
  WhiteNoise noise_;
  double amplitude_;
};

class GeneratedStream : public Replacement {
 public:
  GeneratedStream(Placement at, std::unique_ptr<Generator> gen, float left_gain, float right_gain)
      : at_(at), gen_(std::move(gen)), left_(left_gain), right_(right_gain) {}
  FrameSpan span() const override { return at_.span; }
  Result<> add_to(int64_t from, size_t count, float* out) override;

 private:
  Placement at_;
  std::unique_ptr<Generator> gen_;
  float left_, right_;
  std::vector<float> mono_;
};

// A sound file's frames (interleaved stereo at the engine's rate), shared by every word it
// plays for.
using SoundFrames = std::shared_ptr<const std::vector<float>>;

// The sound from its start, looped to fill the window, times a gain.
class SoundLoop : public Replacement {
 public:
  SoundLoop(Placement at, SoundFrames sound, float gain) : at_(at), sound_(std::move(sound)), gain_(gain) {}
  FrameSpan span() const override { return at_.span; }
  Result<> add_to(int64_t from, size_t count, float* out) override;

 private:
  Placement at_;
  SoundFrames sound_;
  float gain_;
  std::vector<float> buf_;
};

// The song itself under the window through two 200 Hz low-pass sections that start from
// silence at the window start. Streams through the window as the timeline moves.
class LowpassedSong : public Replacement {
 public:
  LowpassedSong(Placement at, const SongSource& song, double cutoff_hz);
  FrameSpan span() const override { return at_.span; }
  Result<> add_to(int64_t from, size_t count, float* out) override;

 private:
  Placement at_;
  const SongSource& song_;
  Biquad first_, second_;
  int64_t next_ = 0;  // next frame offset the filters expect
  std::vector<float> buf_;
};

// The song under the window crushed, band-limited (250 Hz high-pass, 4500 Hz low-pass) and
// played backwards. Reversal needs the whole window filtered first, so the stream holds its
// window's frames from its first use until the timeline has passed it.
class ReversedSong : public Replacement {
 public:
  ReversedSong(Placement at, const SongSource& song) : at_(at), song_(song) {}
  FrameSpan span() const override { return at_.span; }
  Result<> add_to(int64_t from, size_t count, float* out) override;
  void release() override { std::vector<float>().swap(frames_); }

  static constexpr int kCrushBits = 6;
  static constexpr double kCrushMix = 1.0;

 private:
  Result<> prepare();
  Placement at_;
  const SongSource& song_;
  bool ready_ = false;
  std::vector<float> frames_;
};

// Music cut from elsewhere in the muted song: a bar-aligned donor is padded with silence to
// the window's length, a clean gap shorter than the window is looped.
class DonorStream : public Replacement {
 public:
  DonorStream(Placement at, const Timeline& timeline, FrameSpan donor, bool looped)
      : at_(at), timeline_(timeline), donor_(donor), looped_(looped) {}
  FrameSpan span() const override { return at_.span; }
  Result<> add_to(int64_t from, size_t count, float* out) override;

 private:
  Placement at_;
  const Timeline& timeline_;
  FrameSpan donor_;
  bool looped_;
  std::vector<float> buf_;
};

}  // namespace tessaro::render
