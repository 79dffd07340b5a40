/*
 * Produces the sound that fills an edit's window: a tone, noise, a looped sound, the song
 * low-passed or reversed, or a donor stretch. Each add_to takes a timeline frame, turns it into an
 * offset from the window's start, and adds faded stereo onto what `out` already holds. Fades
 * follow that offset, so they do not depend on how the window is cut into blocks. Noise and the
 * low-pass filters carry state between calls, so their blocks must come in order.
 */
#include "render/replacements.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tessaro::render {

// `offset` is the place of the first frame within a piece of `length` frames. With length 1000 and
// fade 400, frames 400 to 599 stay untouched; in a piece shorter than two fades the ramps overlap
// and their gains multiply.
void apply_fades(float* frames, int64_t offset, size_t count, int64_t length, int64_t fade) {
  if (fade <= 0) return;
  const int64_t out_start = std::max<int64_t>(0, length - fade);
  for (size_t i = 0; i < count; ++i) {
    const int64_t k = offset + static_cast<int64_t>(i);
    if (k >= fade && k < out_start) continue;
    float g = fade_in_gain(k, fade);
    if (k >= out_start) g *= fade_out_gain(k - out_start, fade);
    frames[2 * i] *= g;
    frames[2 * i + 1] *= g;
  }
}

namespace {

void add(const float* from, size_t count, float* out) {
  for (size_t i = 0; i < 2 * count; ++i) out[i] += from[i];
}

}  // namespace

void Tone::fill(int64_t offset, size_t count, float* mono) {
  // A rotating phasor, set exactly at every kExact-th frame of the window: one sine per
  // stretch instead of one per sample, no drift across a window, and the same samples however
  // the window is cut into blocks (a block starting between two exact points rotates there
  // from the last one).
  constexpr int64_t kExact = 1024;
  const double w = 2 * std::numbers::pi * hz_ / kSampleRate;
  const double c = std::cos(w), s = std::sin(w);
  double re = 0, im = 0;
  // Offset 3000 starts at 2048, the last exact point, and rotates 952 steps without writing
  // anything.
  int64_t k = offset - offset % kExact;
  for (size_t i = 0; i < count; ++k) {
    if (k % kExact == 0) {
      const double phase = w * static_cast<double>(k);
      re = std::cos(phase);
      im = std::sin(phase);
    }
    if (k >= offset) mono[i++] = static_cast<float>(amplitude_ * im);
    // Multiplies the phasor by (c, s), turning it by w. The new real part waits in r because the
    // next line still needs the old one.
    const double r = re * c - im * s;
    im = re * s + im * c;
    re = r;
  }
}

// The offset is ignored: samples follow the generator's sequence, so the result depends on the
// order of calls.
void Noise::fill(int64_t, size_t count, float* mono) {
  for (size_t i = 0; i < count; ++i) mono[i] = static_cast<float>(amplitude_ * noise_.next());
}

Result<> GeneratedStream::add_to(int64_t from, size_t count, float* out) {
  const int64_t offset = from - at_.span.begin;
  mono_.resize(count);
  gen_->fill(offset, count, mono_.data());
  for (size_t i = 0; i < count; ++i) {
    const int64_t k = offset + static_cast<int64_t>(i);
    float g = fade_in_gain(k, at_.fade);
    // The fade-out multiplies the fade-in instead of replacing it, so a short window gets both.
    if (k >= at_.span.length() - at_.fade) g *= fade_out_gain(k - (at_.span.length() - at_.fade), at_.fade);
    out[2 * i] += mono_[i] * left_ * g;
    out[2 * i + 1] += mono_[i] * right_ * g;
  }
  return {};
}

Result<> SoundLoop::add_to(int64_t from, size_t count, float* out) {
  const int64_t sound_frames = static_cast<int64_t>(sound_->size() / 2);
  // An empty sound adds nothing, and returning here also keeps the modulo below from dividing by
  // zero.
  if (sound_frames == 0) return {};
  const int64_t offset = from - at_.span.begin;
  buf_.resize(2 * count);
  for (size_t i = 0; i < count; ++i) {
    // The position wraps by window offset, not by call: in a sound of 1000 frames, offset 2500
    // plays frame 500.
    const int64_t s = (offset + static_cast<int64_t>(i)) % sound_frames;
    buf_[2 * i] = (*sound_)[2 * s] * gain_;
    buf_[2 * i + 1] = (*sound_)[2 * s + 1] * gain_;
  }
  apply_fades(buf_.data(), offset, count, at_.span.length(), at_.fade);
  add(buf_.data(), count, out);
  return {};
}

// Two equal low-pass filters in series cut more steeply above the cutoff than one would.
LowpassedSong::LowpassedSong(Placement at, const SongSource& song, double cutoff_hz)
    : at_(at), song_(song), first_(Biquad::lowpass(cutoff_hz)), second_(Biquad::lowpass(cutoff_hz)) {}

Result<> LowpassedSong::add_to(int64_t from, size_t count, float* out) {
  const int64_t offset = from - at_.span.begin;
  // The filters remember the frames before this block, so a skipped or repeated block would filter
  // against the wrong past.
  if (offset != next_) return fail("low-pass stream read out of order");
  buf_.resize(2 * count);
  if (auto r = song_.read(from, count, buf_.data()); !r) return r;
  first_.process(buf_.data(), count);
  second_.process(buf_.data(), count);
  apply_fades(buf_.data(), offset, count, at_.span.length(), at_.fade);
  add(buf_.data(), count, out);
  next_ = offset + static_cast<int64_t>(count);
  return {};
}

// The whole window is read at once, because its first output frame is the song's last. Crushing
// and filtering run in the song's own direction before the reversal; the fades come after it, so
// they fit the order in which the frames are played.
Result<> ReversedSong::prepare() {
  const int64_t n = at_.span.length();
  frames_.assign(static_cast<size_t>(2 * n), 0.0f);
  if (auto r = song_.read(at_.span.begin, static_cast<size_t>(n), frames_.data()); !r) return r;
  for (float& v : frames_) v = static_cast<float>(crush_sample(v, kCrushBits, kCrushMix));
  auto high = Biquad::highpass(250), low = Biquad::lowpass(4500);
  high.process(frames_.data(), static_cast<size_t>(n));
  low.process(frames_.data(), static_cast<size_t>(n));
  // Swaps whole frames, left with left and right with right; with an odd count the middle frame
  // stays where it is.
  for (int64_t i = 0, j = n - 1; i < j; ++i, --j) {
    std::swap(frames_[2 * i], frames_[2 * j]);
    std::swap(frames_[2 * i + 1], frames_[2 * j + 1]);
  }
  apply_fades(frames_.data(), 0, static_cast<size_t>(n), n, at_.fade);
  ready_ = true;
  return {};
}

Result<> ReversedSong::add_to(int64_t from, size_t count, float* out) {
  if (!ready_)
    if (auto r = prepare(); !r) return r;
  // Indexes straight into the prepared window, so the requested frames must lie inside the span.
  add(frames_.data() + 2 * (from - at_.span.begin), count, out);
  return {};
}

Result<> DonorStream::add_to(int64_t from, size_t count, float* out) {
  const int64_t offset = from - at_.span.begin;
  const int64_t donor_len = donor_.length();
  // Zeroed first, so whatever the donor does not cover stays silent.
  buf_.assign(2 * count, 0.0f);
  if (donor_len > 0) {
    size_t done = 0;
    while (done < count) {
      const int64_t k = offset + static_cast<int64_t>(done);
      int64_t pos = looped_ ? k % donor_len : k;
      if (pos >= donor_len) break;  // past a bar-aligned donor: silence
      // Each read stops at the donor's end. For a looped donor of 1000 frames, offset 2700 and
      // count 500 read 300 frames from 700, then 200 from 0.
      const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(count - done), donor_len - pos));
      if (auto r = timeline_.read_ducked_song(donor_.begin + pos, n, buf_.data() + 2 * done); !r) return r;
      done += n;
    }
  }
  apply_fades(buf_.data(), offset, count, at_.span.length(), at_.fade);
  add(buf_.data(), count, out);
  return {};
}

}  // namespace tessaro::render
