#include <chrono>
#include <cmath>

#include "base/files.h"
#include "base/text.h"
#include "localcloud/engines/audio.h"
#include "localcloud/engines/instrumental.h"
#include "proc/tools.h"

namespace tessaro::localcloud {

namespace {

constexpr int kRate = 44100;
// The client keeps up to 0.25 s before and 0.15 s after a word, within the core.
constexpr double kLeadIn = 0.25;
constexpr double kTail = 0.15;
// Room around the core, so the piece's edges are never what the client splices in.
constexpr double kMargin = 0.5;

double floor_ms(double s) { return std::floor(s * 1000.0) / 1000.0; }
double ceil_ms(double s) { return std::ceil(s * 1000.0) / 1000.0; }

int64_t frames(double seconds) { return static_cast<int64_t>(std::llround(seconds * kRate)); }

}  // namespace

std::optional<PieceSpans> piece_spans(double word_start, double word_end, double song_seconds) {
  if (!(word_start >= 0) || !(word_end > word_start) || word_start >= song_seconds) return std::nullopt;
  PieceSpans s;
  s.core_start = std::max(0.0, floor_ms(word_start - kLeadIn));
  s.core_end = std::min(song_seconds, ceil_ms(word_end + kTail));
  s.piece_start = std::max(0.0, floor_ms(s.core_start - kMargin));
  s.piece_end = std::min(song_seconds, ceil_ms(s.core_end + kMargin));
  if (s.core_end > s.piece_end) s.core_end = s.piece_end;
  if (!(s.core_end > s.core_start)) return std::nullopt;
  return s;
}

std::string separation_graph() {
  // Side: (L − R)/√2 on the left and its negative on the right, which is a hard-panned
  // part's full power and nothing of anything centred. Bass: the mid below ~120 Hz (two
  // passes for a steeper edge), so kick and bass lines stay while the voice's formants go.
  return "aformat=sample_fmts=fltp:channel_layouts=stereo,asplit=2[mx][sx];"
         "[sx]pan=stereo|c0=0.70710678*c0-0.70710678*c1|c1=0.70710678*c1-0.70710678*c0[side];"
         "[mx]pan=mono|c0=0.5*c0+0.5*c1,lowpass=f=120,lowpass=f=120,pan=stereo|c0=c0|c1=c0[bass];"
         "[side][bass]amerge=inputs=2,pan=stereo|c0=c0+c2|c1=c1+c3";
}

Result<> make_piece_file(const Ctx& ctx, const std::filesystem::path& song, const PieceSpans& spans,
                         const std::filesystem::path& out) {
  const int64_t n = frames(spans.piece_end) - frames(spans.piece_start);
  if (n <= 0) return fail("the piece would be empty");
  auto tmp = make_temp_file(out.parent_path(), "making-*.wav");
  if (!tmp) return std::unexpected(tmp.error());
  // Padded and cut to an exact frame count: the client needs the piece to reach its core's
  // last sample even where the song ends inside the piece.
  const std::string graph = format("[0:a]aresample=%d,%s,apad=whole_len=%d,atrim=end_sample=%d[out]",
                                   {kRate, separation_graph(), n, n});
  auto runner = proc::ToolRunner::core();
  auto r = runner.run_with_fallback(
      ctx, "ffmpeg",
      {"-nostdin", "-hide_banner", "-loglevel", "error", "-ss", format("%.6f", {spans.piece_start}), "-i",
       song.string(), "-vn", "-filter_complex", graph, "-map", "[out]", "-c:a", "pcm_s16le", "-f", "wav", "-y",
       tmp->path().string()});
  if (!r.ok()) return fail(errorf("separating the vocals: %w: %s", {*r.error, std::string(trim(r.err_text))}));
  std::error_code ec;
  std::filesystem::rename(tmp->path(), out, ec);
  if (ec) return fail("storing the piece: " + ec.message());
  tmp->release();
  return {};
}

PieceMaker::PieceMaker(Service& s) : s_(s), ctx_(Context::with_cancel(Context::background())) {}

PieceMaker::~PieceMaker() { stop(); }

std::filesystem::path PieceMaker::piece_path(const std::string& piece_id) const {
  return s_.options().data_dir / "pieces" / (piece_id + ".wav");
}

void PieceMaker::start() {
  // Without the folder every piece fails with the write error, which the client then sees.
  if (auto r = make_dirs(s_.options().data_dir / "pieces", 0700); !r) s_.log("pieces folder: " + r.error().text());
  if (auto ids = pending_pieces(s_.store())) {
    for (const auto& id : *ids) enqueue(id);
  } else {
    s_.log("pending pieces not picked up: " + ids.error().text());
  }
  thread_ = std::thread([this] { loop(); });
}

void PieceMaker::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  ctx_->cancel();
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PieceMaker::enqueue(const std::string& piece_id) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(piece_id);
  }
  cv_.notify_one();
}

void PieceMaker::loop() {
  for (;;) {
    std::string id;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      id = std::move(queue_.front());
      queue_.pop_front();
    }
    auto p = piece_by_id(s_.store(), id);
    if (!p || !*p || (*p)->status != "pending") continue;
    process(std::move(**p));
  }
}

void PieceMaker::process(Piece p) {
  const auto song = s_.upload_path(p.upload_id);
  auto fail_with = [&](const std::string& why) {
    p.status = "failed";
    p.error = why;
    p.updated_at = s_.now();
    save(p);
  };
  if (!path_exists(song)) return fail_with("the song is no longer held");
  auto seconds = probe_duration(ctx_, song);
  if (ctx_->done()) return;  // shutting down: the next start makes it
  if (!seconds) return fail_with(seconds.error().text());
  auto spans = piece_spans(static_cast<double>(p.start_us) / 1e6, static_cast<double>(p.end_us) / 1e6, *seconds);
  if (!spans) return fail_with("the word lies outside the song");
  auto made = make_piece_file(ctx_, song, *spans, piece_path(p.id));
  if (ctx_->done()) return;
  if (!made) return fail_with(made.error().text());
  p.status = "ready";
  p.error.clear();
  p.piece_start = spans->piece_start;
  p.piece_end = spans->piece_end;
  p.core_start = spans->core_start;
  p.core_end = spans->core_end;
  p.updated_at = s_.now();
  save(p);
}

void PieceMaker::save(const Piece& p) {
  // Left "pending", the piece is made again on the next start; the client keeps polling.
  if (auto r = update_piece(s_.store(), p); !r) s_.log("piece " + p.id + " not saved: " + r.error().text());
}

}  // namespace tessaro::localcloud
