/*
 * Turns each piece's WAV into a temporary file of stereo float frames and plays those files on the
 * song's timeline. A plain WAV is converted here block by block; whatever read_plain_wav declines
 * goes through FFmpeg into the same temporary file. lay_out_instrumental then adds one duck per
 * run and one stream per span, both driven by the run's envelope. Level matching waits until a
 * span is first asked for frames and has to finish before its samples are read.
 */
#include "render/instrumental_streams.h"

#include <cmath>
#include <cstring>

#include "base/text.h"
#include "proc/tools.h"
#include "render/ffmpeg_child.h"

namespace tessaro::render {

namespace fs = std::filesystem;

namespace {
constexpr size_t kFrameBytes = sizeof(float) * kChannels;

// The top byte is widened to unsigned before the shift, because a value of 128 or more shifted by
// 24 would not fit a signed int.
uint32_t le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Reads exactly n bytes at offset; false when the file is shorter or unreadable.
bool read_exact(File& f, uint64_t offset, unsigned char* out, size_t n) {
  // A read may return fewer bytes than asked, so it continues from where the last one stopped;
  // zero bytes means the file ended early.
  while (n > 0) {
    auto got = f.read_at(offset, reinterpret_cast<char*>(out), n);
    if (!got || *got == 0) return false;
    out += *got;
    offset += *got;
    n -= *got;
  }
  return true;
}

// One sample of the data chunk as a float. A float piece may hold any bit pattern: NaN or an
// infinity would spread through level matching and the mix to the whole export, so it is
// silence instead.
float sample_at(const unsigned char* p, int bits, bool is_float) {
  if (is_float) {
    float v;
    std::memcpy(&v, p, 4);
    return std::isfinite(v) ? v : 0.0f;
  }
  if (bits == 16) return static_cast<float>(static_cast<int16_t>(le16(p))) * (1.0f / 32768.0f);
  if (bits == 24) {
    // The three bytes go into the top of the word so that the shift back down copies the sign: FF
    // FF FF becomes FFFFFF00, then -1, not 16777215.
    const int32_t x = static_cast<int32_t>((uint32_t(p[0]) << 8) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 24)) >> 8;
    return static_cast<float>(static_cast<double>(x) / 8388608.0);
  }
  return static_cast<float>(static_cast<double>(static_cast<int32_t>(le32(p))) / 2147483648.0);
}

}  // namespace

// Only the frame size comes from the header (at most 8 bytes: two 32-bit channels), so the
// two block buffers never pass kPlainWavBlock frames whatever the header claims; the data
// chunk's length is cut to the file's.
bool read_plain_wav(const fs::path& file, const fs::path& out, bool& failed) {
  // A false result leaves the output file untouched, since it is opened after every format check
  // has passed. The caller can therefore still give the same file to FFmpeg.
  failed = false;
  auto in = File::open(file, File::Mode::Read);
  if (!in) return false;
  auto size = in->size();
  if (!size || *size < 12) return false;
  unsigned char head[12];
  if (!read_exact(*in, 0, head, 12)) return false;
  if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) return false;
  int channels = 0, bits = 0;
  bool is_float = false, have_fmt = false;
  uint64_t at = 12;
  while (at + 8 <= *size) {
    unsigned char ch[8];
    if (!read_exact(*in, at, ch, 8)) return false;
    const uint32_t chunk = le32(ch + 4);
    const uint64_t body = at + 8;
    if (std::memcmp(ch, "fmt ", 4) == 0) {
      unsigned char fmt[26] = {};
      if (chunk < 16 || body + 16 > *size) return false;
      // In the extensible form the real format tag is the first two bytes of the sub-format field
      // at offset 24, so 26 bytes are enough. A shorter chunk is read as the basic 16 bytes.
      const size_t want = chunk >= 40 && body + 26 <= *size ? 26 : 16;
      if (!read_exact(*in, body, fmt, want)) return false;
      uint16_t tag = le16(fmt);
      channels = le16(fmt + 2);
      const uint32_t rate = le32(fmt + 4);
      bits = le16(fmt + 14);
      if (tag == 0xFFFE && want == 26) tag = le16(fmt + 24);
      if ((tag != 1 && tag != 3) || rate != static_cast<uint32_t>(kSampleRate) || channels < 1 || channels > 2)
        return false;
      is_float = tag == 3;
      if (is_float ? bits != 32 : (bits != 16 && bits != 24 && bits != 32)) return false;
      have_fmt = true;
    } else if (std::memcmp(ch, "data", 4) == 0) {
      if (!have_fmt) return false;
      // A header may claim more than the file holds: a length of 4294967295 in a 1044-byte file
      // whose data starts at 44 gives 1000 bytes. The subtraction cannot wrap, as the loop
      // condition keeps body within the file. With 6-byte frames those 1000 bytes make 166 frames,
      // and the last 4 bytes are dropped.
      const uint64_t len = std::min<uint64_t>(chunk, *size - body);
      const size_t step = static_cast<size_t>(bits / 8) * static_cast<size_t>(channels);
      const uint64_t frames = len / step;
      // From here on the answer is true even when something goes wrong: the format was accepted,
      // so the caller reports the failure instead of starting FFmpeg.
      auto w = File::open(out, File::Mode::WriteTruncate, 0600);
      if (!w) {
        failed = true;
        return true;
      }
      constexpr size_t kBlock = kPlainWavBlock;
      std::vector<unsigned char> raw(kBlock * step);
      std::vector<float> f(2 * kBlock);
      for (uint64_t done = 0; done < frames;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, frames - done));
        if (!read_exact(*in, body + done * step, raw.data(), n * step)) {
          failed = true;
          return true;
        }
        for (size_t i = 0; i < n; ++i)
          for (int c = 0; c < 2; ++c) {
            // A mono file uses its one channel for both outputs, at full level.
            const unsigned char* p = raw.data() + i * step + static_cast<size_t>(channels == 1 ? 0 : c) * (bits / 8);
            f[2 * i + static_cast<size_t>(c)] = sample_at(p, bits, is_float);
          }
        if (!w->write_all({reinterpret_cast<const char*>(f.data()), 2 * n * sizeof(float)})) {
          failed = true;
          return true;
        }
        done += n;
      }
      // A write error can surface as late as the close, so its result counts too.
      failed = !w->close();
      return true;
    }
    // RIFF chunks start on even offsets: a 5-byte chunk with its body at 20 is followed by a pad
    // byte, and the next header is at 26. The sum is 64-bit, so a huge chunk length ends the loop
    // rather than wrapping back.
    at = body + chunk + (chunk & 1);
  }
  return false;
}

Result<std::shared_ptr<PieceSamples>> PieceSamples::create(const fs::path& dir) {
  auto f = File::create_temp(dir, "tessaro-instrumental-*.pcm");
  if (!f) return fail(f.error());
  std::shared_ptr<PieceSamples> s(new PieceSamples());
  // The guard takes the path before anything else can fail, so the early returns below also remove
  // the file. The reader is opened while the file is still empty; it sees the samples because
  // decoding truncates and refills this same file instead of replacing it.
  s->guard_ = TempFileGuard(f->path());
  if (auto c = f->close(); !c) return fail(c.error());
  auto r = File::open(s->guard_.path(), File::Mode::Read);
  if (!r) return fail(r.error());
  s->reader_ = std::move(*r);
  return s;
}

// Counts whole frames of 8 bytes; a partial frame at the end is left out.
Result<int64_t> PieceSamples::frames() const {
  auto st = stat_path(path());
  if (!st) return fail(st.error());
  return static_cast<int64_t>(st->size / kFrameBytes);
}

// A file whose size cannot be read counts as having no frames.
int64_t piece_frames(const PieceSamples& samples) {
  auto n = samples.frames();
  return n ? *n : 0;
}

// The buffer is cleared first, so frames before the piece begins and after it ends are silence
// without further work. With from -100 and count 256, the first 100 frames stay zero and 156 are
// read from the file's start into out + 200.
Result<> PieceSamples::read(int64_t from, size_t count, float* out) const {
  std::memset(out, 0, count * kFrameBytes);
  int64_t skip = from < 0 ? -from : 0;
  if (skip >= static_cast<int64_t>(count)) return {};
  char* dst = reinterpret_cast<char*>(out + 2 * skip);
  size_t want = (count - static_cast<size_t>(skip)) * kFrameBytes;
  uint64_t offset = static_cast<uint64_t>(from + skip) * kFrameBytes;
  while (want > 0) {
    auto n = reader_.read_at(offset, dst, want);
    if (!n) return fail(n.error());
    if (*n == 0) break;  // past the end: the zeros stay
    dst += *n;
    offset += *n;
    want -= *n;
  }
  return {};
}

Result<std::shared_ptr<PieceSamples>> decode_instrumental_piece(const Ctx& ctx, const fs::path& ffmpeg,
                                                                const fs::path& file, const fs::path& temp_dir) {
  auto st = stat_path(file);
  if (!st) return fail(st.error());
  if (!st->regular) return fail("expected a regular WAV file");
  auto samples = PieceSamples::create(temp_dir);
  if (!samples) return fail(samples.error());
  bool write_failed = false;
  if (read_plain_wav(file, (*samples)->path(), write_failed)) {
    if (write_failed) return fail("decode WAV: could not write the piece's samples");
    return samples;
  }
  // A child that fails to start becomes an outcome with an error and no text, so both runs below
  // are checked the same way.
  auto run = [&](const std::vector<std::string>& args) -> FfmpegChild::Outcome {
    auto child = FfmpegChild::start(ctx, ffmpeg, args, false);
    if (!child) return {child.error(), ""};
    return (*child)->finish();
  };
  // Zero seconds to the null output makes FFmpeg describe the stream without decoding the piece.
  // The description is logged at info level, so a quieter setting would leave nothing to parse.
  auto probe = run({"-hide_banner", "-v", "info", "-nostdin", "-f", "wav", "-i", proc::tool_file_arg(file), "-map", "0:a:0", "-t",
                    "0", "-f", "null", "-"});
  if (probe.error) return fail(errorf("read WAV layout: %w: %s", {*probe.error, trim(probe.err_text)}));
  bool mono = false;
  // The search stops at the first audio stream line, which describes the input; the output's line
  // comes later and could show another layout.
  for (size_t at = 0; at < probe.err_text.size();) {
    size_t nl = probe.err_text.find('\n', at);
    if (nl == std::string::npos) nl = probe.err_text.size();
    const std::string_view line(probe.err_text.data() + at, nl - at);
    at = nl + 1;
    if (line.find("Stream #0:") != std::string_view::npos && line.find("Audio:") != std::string_view::npos) {
      mono = line.find(", mono,") != std::string_view::npos || line.find(", 1 channels,") != std::string_view::npos;
      break;
    }
  }
  std::vector<std::string> args = {"-v", "error", "-nostdin", "-xerror", "-f", "wav", "-i", proc::tool_file_arg(file), "-map",
                                   "0:a:0"};
  // Copying channel 0 explicitly keeps a mono piece at full level on both sides, matching what
  // read_plain_wav does.
  if (mono) args.insert(args.end(), {"-af", "pan=stereo|c0=c0|c1=c0"});
  // The output file already exists, so without -y FFmpeg would refuse to write it.
  args.insert(args.end(), {"-ac", "2", "-ar", std::to_string(kSampleRate), "-f", "f32le", "-y",
                           proc::tool_file_arg((*samples)->path())});
  auto decoded = run(args);
  if (decoded.error) return fail(errorf("decode WAV: %w %s", {*decoded.error, trim(decoded.err_text)}));
  if (auto n = (*samples)->frames(); !n) return fail(errorf("decode WAV: %w %s", {n.error(), ""}));
  return samples;
}

// Scales the gain instead of setting it, so other ducks on the same frames keep their effect.
// Where the envelope weighs 0.25 the song keeps 0.75 of its gain, and PieceStream adds the piece
// at 0.25. Frames outside the envelope are not touched.
void EnvelopeDuck::apply(int64_t from, size_t count, float* gain) const {
  const int64_t a = std::max(from, e_.start), b = std::min(from + static_cast<int64_t>(count), e_.end);
  for (int64_t n = a; n < b; ++n) gain[n - from] *= static_cast<float>(1.0 - e_.weight(n));
}

// The envelope covers the whole run and nothing here cuts to span_, so callers must ask for frames
// inside span(). Frames beyond it would sound over the neighbouring piece.
Result<> PieceStream::add_to(int64_t from, size_t count, float* out) {
  // Matching rewrites the samples in place, so it has to come before the read. The flag is set
  // after success, so a failed match is tried again on the next call.
  if (matcher_ && !matched_) {
    if (auto r = matcher_->ensure(span_, song_); !r) return r;
    matched_ = true;
  }
  buf_.resize(2 * count);
  // Song frames become piece frames: song frame 100000 in a piece starting at 88200 is its frame
  // 11800.
  if (auto r = samples_->read(from - piece_start_, count, buf_.data()); !r) return r;
  for (size_t i = 0; i < count; ++i) {
    const double w = e_.weight(from + static_cast<int64_t>(i));
    out[2 * i] += static_cast<float>(buf_[2 * i] * w);
    out[2 * i + 1] += static_cast<float>(buf_[2 * i + 1] * w);
  }
  return {};
}

// The duck is added per run because gains multiply: a second one with the same envelope would
// leave the song at 0.25 instead of 0.5 halfway through a fade. The streams keep a reference to
// song, which must outlive the timeline's use of them.
size_t lay_out_instrumental(Timeline& timeline, const SongSource& song, const InstrumentalLayout& layout) {
  size_t n = 0;
  for (const auto& run : layout.runs) {
    timeline.add_duck(std::make_unique<EnvelopeDuck>(run.envelope));
    for (const auto& s : run.spans) {
      timeline.add(std::make_unique<PieceStream>(s, run.envelope, layout.samples[s.piece], layout.piece_starts[s.piece],
                                                 layout.matcher, song));
      ++n;
    }
  }
  return n;
}

}  // namespace tessaro::render
