/*
 * A worker thread alternates between asking how many leading frames are settled and rendering up
 * to that point, so the encoder gets one unbroken stream from frame 0. Between rounds it waits on
 * the level trace, and settle() turns the new measurements into gains for the next layout. The
 * thread writes outcome_ without a lock, so that is read only after the thread is joined.
 */
#include "render/prefix_render.h"

#include <algorithm>
#include <vector>

namespace tessaro::render {

namespace {
// Blocks of analysis (0.05 s each) between two looks at what has settled: a new look lays
// the edits out again.
constexpr size_t kSettleBlocks = 100;
}  // namespace

PrefixRender::PrefixRender(const Ctx& ctx, FfmpegChild& encoder, std::shared_ptr<const SampleFile> file,
                           EditLayout layout, bool needs_analysis, const LevelTrace* trace,
                           std::shared_future<std::optional<DecodedSound>> sound, size_t block_frames)
    : ctx_(ctx), encoder_(encoder), file_(std::move(file)), layout_(std::move(layout)),
      needs_analysis_(needs_analysis), trace_(trace), sound_(std::move(sound)),
      protected_(effects::protected_windows(layout_.words)), block_(block_frames) {
  // Started in the body, when the other members are initialised, since run() uses them at once.
  thread_ = std::thread([this] { run(); });
}

PrefixRender::~PrefixRender() {
  if (thread_.joinable()) {
    // Killed before the join, because the thread may be blocked writing to the encoder. After
    // join() the thread is no longer joinable, so the encoder is left running for the caller.
    encoder_.kill();
    thread_.join();
  }
}

PrefixRender::Outcome PrefixRender::join() {
  if (thread_.joinable()) thread_.join();
  return outcome_;
}

void PrefixRender::run() {
  GrowingSong song(*file_);
  const auto& words = layout_.words;
  std::vector<bool> settled(words.size(), false);
  std::vector<double> gains(words.size(), 0.0);
  int64_t done = 0;
  size_t seen = 0;
  for (;;) {
    // With no analysis to wait for, the bound is open and render_segment stops at the file's end.
    const int64_t until = needs_analysis_ ? settled_frames(words, settled) : INT64_MAX;
    if (until > done) {
      if (!render_segment(song, gains, done, until)) return;
      done = until;
    }
    if (!trace_ || (ctx_ && ctx_->done())) return;
    // Asks for 100 more blocks, 5 s of levels, beyond those already seen.
    const auto snap = trace_->wait_beyond(seen + kSettleBlocks);
    seen = snap.profile.levels.size();
    // An ended trace still gets another round if this look settled a word, since more frames may
    // now be renderable.
    if (!settle(snap, settled, gains) && snap.ended) return;
  }
}

bool PrefixRender::settle(const LevelTrace::Snapshot& snap, std::vector<bool>& settled,
                          std::vector<double>& gains) {
  // A song whose channels were identical so far may be mono, and a mono song's levels are
  // counted differently: only the end tells.
  if (!snap.channels_differ) return false;
  const auto& p = snap.profile;
  std::optional<effects::SourceLevels> scratch;
  // A zero wait only polls: words that need a sound not yet ready are skipped and tried again at
  // the next look.
  if (sound_.valid() && sound_.wait_for(std::chrono::seconds(0)) == std::future_status::ready && sound_.get()) {
    layout_.sound = sound_.get()->frames;
    scratch = sound_.get()->levels;
  }
  bool any = false;
  for (size_t i = 0; i < layout_.words.size(); ++i) {
    const auto& w = layout_.words[i];
    effects::Window win;
    if (settled[i] || !effects::window_for_word(w.action, w.start, w.end, win)) continue;
    const auto ref = effects::word_reference(w.action, scratch);
    if (!ref || p.levels.size() < p.near_context_end(win.end)) continue;
    // Without enough clean music near it, the word is placed against the whole song: later.
    const auto near = p.near_context_level(protected_, win.start, win.end);
    if (!near) continue;
    const auto g = effects::effect_gain(w.action, *near, ref->rms_db, ref->peak_db);
    gains[i] = g ? *g : 0;
    // A settled word is never revisited, so its gain cannot change after frames using it were
    // delivered.
    settled[i] = true;
    any = true;
  }
  return any;
}

bool PrefixRender::render_segment(const SongSource& song, const std::vector<double>& gains, int64_t from,
                                  int64_t to) {
  EditLayout layout = layout_;
  layout.gains = gains;
  Timeline timeline(song);
  lay_out_edits(timeline, song, layout);
  std::vector<float> block(2 * block_);
  for (int64_t at = from; at < to;) {
    if (ctx_ && ctx_->done()) return false;
    const int64_t want = std::min(at + static_cast<int64_t>(block_), to);
    // Takes only what is decoded. With blocks of 8192, a segment from 0 to 20000 goes out as 8192,
    // 8192 and 3616 frames.
    const int64_t end = std::min(want, file_->wait_for(want));
    if (end <= at) return false;  // the song (or its decode) has ended
    const size_t n = static_cast<size_t>(end - at);
    if (auto r = timeline.render(at, n, block.data()); !r) {
      outcome_.fatal = r.error();
      return false;
    }
    if (!encoder_.process().write_stdin({reinterpret_cast<const char*>(block.data()), n * 2 * sizeof(float)})) {
      outcome_.encoder_gone = true;
      return false;
    }
    at = end;
    // Advanced only after a successful write, as the later render resumes from this frame.
    outcome_.delivered = at;
  }
  return true;
}

}  // namespace tessaro::render
