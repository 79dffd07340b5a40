#pragma once
// The instrumental pieces on the sample timeline: each run of spans ducks the song by its
// envelope, and each span adds its piece's frames weighted by the same envelope, so the song
// and the piece cross over on the same frames and their weights always sum to one.
#include <filesystem>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/files.h"
#include "render/instrumental_levels.h"
#include "render/instrumental_plan.h"
#include "render/timeline.h"

namespace tessaro::render {

class PieceSamples {
 public:
  // A new empty file "tessaro-instrumental-*.pcm" in dir.
  static Result<std::shared_ptr<PieceSamples>> create(const std::filesystem::path& dir);
  const std::filesystem::path& path() const { return guard_.path(); }
  // Frames in the file now (level matching rewrites them in place, never changes the count).
  Result<int64_t> frames() const;
  // Frames past the end read as silence.
  Result<> read(int64_t from, size_t count, float* out) const;

 private:
  PieceSamples() = default;
  TempFileGuard guard_;
  mutable File reader_;
};

// The pieces the service hands out are plain PCM WAV at the engine's rate; those are read
// directly into the engine's frames (stereo 32-bit float) at out, which spares a render two
// FFmpeg start-ups per piece. Anything else (another rate, more channels, a compressed format,
// a damaged header) is left to FFmpeg: false. When true, failed tells whether writing out
// failed. A piece may be close to 100 MB: its samples go through in blocks, never whole.
inline constexpr size_t kPlainWavBlock = 16384;  // frames per pass
bool read_plain_wav(const std::filesystem::path& file, const std::filesystem::path& out, bool& failed);

// FFmpeg turns a piece's WAV into the engine's frames; a mono piece is heard on both channels.
Result<std::shared_ptr<PieceSamples>> decode_instrumental_piece(const Ctx& ctx, const std::filesystem::path& ffmpeg,
                                                                const std::filesystem::path& file,
                                                                const std::filesystem::path& temp_dir);

// What the timeline needs of a plan: the runs and each piece's samples and start frame.
struct InstrumentalLayout {
  std::vector<InstrumentalRun> runs;
  std::vector<std::shared_ptr<PieceSamples>> samples;  // by piece index
  std::vector<int64_t> piece_starts;                   // frame where each piece's audio begins
  // Brings each span to the song's level before it first sounds; null: the pieces as they are.
  std::shared_ptr<InstrumentalMatcher> matcher;
};

// The song taken away by a run's envelope.
class EnvelopeDuck : public Duck {
 public:
  explicit EnvelopeDuck(SampleEnvelope e) : e_(e) {}
  FrameSpan span() const override { return {e_.start, e_.end}; }
  void apply(int64_t from, size_t count, float* gain) const override;

 private:
  SampleEnvelope e_;
};

// One span of a piece, weighted by its run's envelope. Random access: a stream laid out
// again mid-span reads on from there.
class PieceStream : public Replacement {
 public:
  PieceStream(PieceSpan span, SampleEnvelope envelope, std::shared_ptr<const PieceSamples> samples, int64_t piece_start,
              std::shared_ptr<InstrumentalMatcher> matcher, const SongSource& song)
      : span_(span), e_(envelope), samples_(std::move(samples)), piece_start_(piece_start),
        matcher_(std::move(matcher)), song_(song) {}
  FrameSpan span() const override { return {span_.start, span_.end}; }
  Result<> add_to(int64_t from, size_t count, float* out) override;

 private:
  PieceSpan span_;
  SampleEnvelope e_;
  std::shared_ptr<const PieceSamples> samples_;
  int64_t piece_start_;
  std::shared_ptr<InstrumentalMatcher> matcher_;
  const SongSource& song_;
  bool matched_ = false;
  std::vector<float> buf_;
};

// Lays every run and span on the timeline, which renders `song`; returns the number of spans.
size_t lay_out_instrumental(Timeline& timeline, const SongSource& song, const InstrumentalLayout& layout);

}  // namespace tessaro::render
