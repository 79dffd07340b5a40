#include "render/instrumental_streams.h"

#include <cstring>

#include "base/text.h"
#include "render/ffmpeg_child.h"

namespace tessaro::render {

namespace fs = std::filesystem;

namespace {
constexpr size_t kFrameBytes = sizeof(float) * kChannels;
}

Result<std::shared_ptr<PieceSamples>> PieceSamples::create(const fs::path& dir) {
  auto f = File::create_temp(dir, "tessaro-instrumental-*.pcm");
  if (!f) return fail(f.error());
  std::shared_ptr<PieceSamples> s(new PieceSamples());
  s->guard_ = TempFileGuard(f->path());
  if (auto c = f->close(); !c) return fail(c.error());
  auto r = File::open(s->guard_.path(), File::Mode::Read);
  if (!r) return fail(r.error());
  s->reader_ = std::move(*r);
  return s;
}

Result<int64_t> PieceSamples::frames() const {
  auto st = stat_path(path());
  if (!st) return fail(st.error());
  return static_cast<int64_t>(st->size / kFrameBytes);
}

int64_t piece_frames(const PieceSamples& samples) {
  auto n = samples.frames();
  return n ? *n : 0;
}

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
  auto run = [&](const std::vector<std::string>& args) -> FfmpegChild::Outcome {
    auto child = FfmpegChild::start(ctx, ffmpeg, args, false);
    if (!child) return {child.error(), ""};
    return (*child)->finish();
  };
  auto probe = run({"-hide_banner", "-v", "info", "-nostdin", "-f", "wav", "-i", file.string(), "-map", "0:a:0", "-t",
                    "0", "-f", "null", "-"});
  if (probe.error) return fail(errorf("read WAV layout: %w: %s", {*probe.error, trim(probe.err_text)}));
  bool mono = false;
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
  std::vector<std::string> args = {"-v", "error", "-nostdin", "-xerror", "-f", "wav", "-i", file.string(), "-map",
                                   "0:a:0"};
  if (mono) args.insert(args.end(), {"-af", "pan=stereo|c0=c0|c1=c0"});
  args.insert(args.end(), {"-ac", "2", "-ar", std::to_string(kSampleRate), "-f", "f32le", "-y",
                           (*samples)->path().string()});
  auto decoded = run(args);
  if (decoded.error) return fail(errorf("decode WAV: %w %s", {*decoded.error, trim(decoded.err_text)}));
  if (auto n = (*samples)->frames(); !n) return fail(errorf("decode WAV: %w %s", {n.error(), ""}));
  return samples;
}

void EnvelopeDuck::apply(int64_t from, size_t count, float* gain) const {
  const int64_t a = std::max(from, e_.start), b = std::min(from + static_cast<int64_t>(count), e_.end);
  for (int64_t n = a; n < b; ++n) gain[n - from] *= static_cast<float>(1.0 - e_.weight(n));
}

Result<> PieceStream::add_to(int64_t from, size_t count, float* out) {
  buf_.resize(2 * count);
  if (auto r = samples_->read(from - piece_start_, count, buf_.data()); !r) return r;
  for (size_t i = 0; i < count; ++i) {
    const double w = e_.weight(from + static_cast<int64_t>(i));
    out[2 * i] += static_cast<float>(buf_[2 * i] * w);
    out[2 * i + 1] += static_cast<float>(buf_[2 * i + 1] * w);
  }
  return {};
}

size_t lay_out_instrumental(Timeline& timeline, const InstrumentalLayout& layout) {
  size_t n = 0;
  for (const auto& run : layout.runs) {
    timeline.add_duck(std::make_unique<EnvelopeDuck>(run.envelope));
    for (const auto& s : run.spans) {
      timeline.add(std::make_unique<PieceStream>(s, run.envelope, layout.samples[s.piece], layout.piece_starts[s.piece]));
      ++n;
    }
  }
  return n;
}

}  // namespace tessaro::render
