#include "render/decode.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/text.h"
#include "proc/tools.h"
#include "render/dsp.h"
#include "render/temp_space.h"

namespace tessaro::render {

namespace fs = std::filesystem;

namespace {

constexpr size_t kFrameBytes = sizeof(float) * kChannels;

char* put_s16(float v, char* out) {
  const double s = std::clamp(std::lrint(static_cast<double>(v) * 32768.0), -32768L, 32767L);
  const auto u = static_cast<uint16_t>(static_cast<int16_t>(s));
  out[0] = static_cast<char>(u & 0xff);
  out[1] = static_cast<char>(u >> 8);
  return out + 2;
}

// Reads the decoder's output: every frame goes to the sample file, and the analysis pulls the
// folded signal of the same bytes.
class DecodeStream {
 public:
  DecodeStream(platform::Process& p, SampleFile& file, LevelTrace* trace) : p_(p), file_(file), trace_(trace) {}

  Result<size_t> pull(char* buf, size_t n) {
    while (pending_.size() - taken_ == 0) {
      if (ended_) return 0;
      if (auto r = refill(); !r) return fail(r.error());
    }
    size_t k = std::min(n, pending_.size() - taken_);
    std::memcpy(buf, pending_.data() + taken_, k);
    taken_ += k;
    return k;
  }
  // Drains what the analysis left unread (it stops at an error of its own).
  Result<> drain() {
    while (!ended_)
      if (auto r = refill(); !r) return r;
    return {};
  }
  std::optional<Error> write_error;
  bool identical_channels = true;

 private:
  Result<> refill() {
    pending_.clear();
    taken_ = 0;
    // Read straight into float storage: the bytes are the decoder's native floats, so the
    // song needs no second copy on its way to the file and the analysis.
    char* bytes = reinterpret_cast<char*>(floats_.data());
    auto n = p_.read_stdout(bytes + have_, floats_.size() * sizeof(float) - have_);
    if (!n) return fail(n.error());
    if (*n == 0) {
      ended_ = true;
      folder_.flush(pending_);
      return {};
    }
    have_ += *n;
    const size_t frames = have_ / kFrameBytes;
    if (frames > 0) {
      if (!write_error)
        if (auto w = file_.append(floats_.data(), frames); !w) write_error = w.error();
      for (size_t i = 0; i < frames && identical_channels; ++i)
        identical_channels = floats_[2 * i] == floats_[2 * i + 1];
      if (trace_ && !identical_channels) trace_->channels_differ();
      const size_t old = pending_.size();
      folder_.fold(floats_.data(), frames, pending_);
      if (trace_) trace_->add(pending_.data() + old, pending_.size() - old);
      have_ -= frames * kFrameBytes;
      std::memmove(bytes, bytes + frames * kFrameBytes, have_);  // a partial frame, if any
    }
    return {};
  }

  platform::Process& p_;
  SampleFile& file_;
  LevelTrace* trace_;
  AnalysisFolder folder_;
  std::vector<float> floats_ = std::vector<float>(256 * 1024 / sizeof(float));
  size_t have_ = 0;  // bytes in floats_
  std::string pending_;
  size_t taken_ = 0;
  bool ended_ = false;
};

}  // namespace

DecodeAttempt decode_once(const Ctx& ctx, const fs::path& exe, const fs::path& source, bool with_tempo,
                          const fs::path& temp_dir, std::shared_ptr<SampleFile> into, LevelTrace* trace,
                          std::optional<Result<std::unique_ptr<FfmpegChild>>> started) {
  DecodeAttempt a;
  std::shared_ptr<SampleFile> file = std::move(into);
  if (!file) {
    auto made = SampleFile::create(temp_dir);
    if (!made) {
      a.fatal = made.error();
      return a;
    }
    file = std::move(*made);
  }
  // Whoever follows the file must learn that nothing more comes, whatever ends this run.
  struct Ender {
    SampleFile& f;
    LevelTrace* trace;
    ~Ender() {
      f.abandon();
      if (trace) trace->end();
    }
  } ender{*file, trace};
  auto child = started ? std::move(*started) : FfmpegChild::start(ctx, exe, decode_args(source), false);
  if (!child) {
    a.outcome.error = child.error();
    return a;
  }
  DecodeStream stream((*child)->process(), *file, trace);
  effects::PcmReader reader = [&](char* buf, size_t n) { return stream.pull(buf, n); };
  auto analysis =
      effects::read_source_analysis(reader, effects::kAnalysisSampleRate, with_tempo, effects::kAnalysisBlockSeconds);
  auto drained = stream.drain();
  if (!drained) (*child)->kill();
  a.outcome = (*child)->finish();
  if (a.outcome.error) return a;
  if (!drained) {
    a.fatal = drained.error();
    return a;
  }
  if (stream.write_error) {
    // A full disk is said as it is; other write failures name what was being done.
    a.fatal = stream.write_error->find<NoSpace>() ? *stream.write_error
                                                   : errorf("keep decoded audio: %w", {*stream.write_error});
    return a;
  }
  if (auto r = file->finish_writing(); !r) {
    a.fatal = r.error();
    return a;
  }
  if (file->frames() == 0) {
    a.outcome.error = Error("no audio decoded");
    return a;
  }
  if (analysis && stream.identical_channels) {
    // A mono source reaches both channels 3 dB down; its levels are those of the mono signal
    // itself. (A stereo file whose channels are identical throughout is taken as mono too.)
    for (double& l : analysis->profile.levels) l *= 2;
    analysis->profile.peak = std::min(1.0, analysis->profile.peak * std::sqrt(2.0));
  }
  a.decoded = Decoded{std::move(file), std::move(analysis)};
  return a;
}

void AnalysisFolder::fold(const float* frames, size_t count, std::string& out) {
  // At most one sample per two frames, plus the carried one.
  const size_t old = out.size();
  out.resize(old + 2 * (count / 2 + 1));
  char* o = out.data() + old;
  size_t i = 0;
  if (has_carry_ && count > 0) {
    o = put_s16((carry_ + (frames[0] + frames[1]) / 2) / 2, o);
    has_carry_ = false;
    i = 1;
  }
  for (; i + 1 < count; i += 2)
    o = put_s16(((frames[2 * i] + frames[2 * i + 1]) / 2 + (frames[2 * i + 2] + frames[2 * i + 3]) / 2) / 2, o);
  if (i < count) {
    carry_ = (frames[2 * i] + frames[2 * i + 1]) / 2;
    has_carry_ = true;
  }
  out.resize(static_cast<size_t>(o - out.data()));
}

void AnalysisFolder::flush(std::string& out) {
  if (has_carry_) {
    char b[2];
    put_s16(carry_, b);
    out.append(b, 2);
  }
  has_carry_ = false;
}

std::vector<std::string> decode_args(const fs::path& source) {
  return {"-v", "error", "-nostdin", "-i", proc::tool_file_arg(source), "-map", "0:a:0", "-vn",
          "-ac", "2",     "-ar",      "44100", "-f",         "f32le", "pipe:1"};
}

Result<Decoded> decode_audio(const Ctx& ctx, const FfmpegTool& tool, const fs::path& source, bool with_tempo,
                             const fs::path& temp_dir) {
  return decode_audio(ctx, tool, source, with_tempo, temp_dir, decode_once(ctx, tool.path, source, with_tempo, temp_dir));
}

Result<Decoded> decode_audio(const Ctx& ctx, const FfmpegTool& tool, const fs::path& source, bool with_tempo,
                             const fs::path& temp_dir, DecodeAttempt first) {
  DecodeAttempt a = std::move(first);
  if (!a.decoded && !a.fatal && tool.retry && !(ctx && ctx->done()))
    if (auto other = tool.retry(a.outcome.error, a.outcome.err_text))
      a = decode_once(ctx, *other, source, with_tempo, temp_dir);
  if (a.decoded) return std::move(*a.decoded);
  if (a.fatal) return fail(*a.fatal);
  return fail(ffmpeg_error({*a.outcome.error, a.outcome.err_text}));
}

}  // namespace tessaro::render
