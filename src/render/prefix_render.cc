#include "render/prefix_render.h"

#include <algorithm>
#include <vector>

namespace tessaro::render {

PrefixRender::PrefixRender(const Ctx& ctx, FfmpegChild& encoder, std::shared_ptr<const SampleFile> file,
                           EditLayout layout, int64_t until, size_t block_frames)
    : ctx_(ctx), encoder_(encoder), file_(std::move(file)), layout_(std::move(layout)), until_(until),
      block_(block_frames) {
  thread_ = std::thread([this] { run(); });
}

PrefixRender::~PrefixRender() {
  if (thread_.joinable()) {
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
  Timeline timeline(song);
  lay_out_edits(timeline, song, layout_);
  std::vector<float> block(2 * block_);
  for (int64_t at = 0; at < until_;) {
    if (ctx_ && ctx_->done()) break;
    // Whole blocks from the start as the full render makes them, the last one cut at `until`.
    const int64_t want = std::min(at + static_cast<int64_t>(block_), until_);
    const int64_t end = std::min(want, file_->wait_for(want));
    if (end <= at) break;  // the song (or its decode) has ended
    const size_t n = static_cast<size_t>(end - at);
    if (auto r = timeline.render(at, n, block.data()); !r) {
      outcome_.fatal = r.error();
      break;
    }
    if (!encoder_.process().write_stdin({reinterpret_cast<const char*>(block.data()), n * 2 * sizeof(float)})) {
      outcome_.encoder_gone = true;
      break;
    }
    at = end;
    outcome_.delivered = at;
  }
}

}  // namespace tessaro::render
