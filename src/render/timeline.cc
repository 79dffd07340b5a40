/*
 * Mixes the timeline block by block: the song is read, multiplied by the gains of the ducks over
 * the block, and the active replacements add their frames on top. Both lists are sorted by start
 * before use, and adding to either calls for a new sort. Rendering keeps a cursor into the streams
 * and so moves forward, while the ducked song alone can be read at any position.
 */
#include "render/timeline.h"

#include <algorithm>

namespace tessaro::render {

MuteDuck::MuteDuck(FrameSpan span, int64_t ramp_frames)
    : span_(span), ramp_(std::max<int64_t>(1, std::min(ramp_frames, span.length() / 2))) {}

void MuteDuck::apply(int64_t from, size_t count, float* gain) const {
  const int64_t a = std::max(from, span_.begin), b = std::min(from + static_cast<int64_t>(count), span_.end);
  for (int64_t f = a; f < b; ++f) {
    // Full silence from the ramp's last frame on, so the window is silent ramp frames after
    // its start and up to ramp frames before its end.
    const int64_t in = f - span_.begin + 1, out = span_.end - f;
    // For a window of 10 frames and a ramp of 4, the weights run 0.25, 0.5, 0.75, 1, 1, 1, 1,
    // 0.75, 0.5, 0.25.
    const int64_t edge = std::min(in, out);
    const float weight = edge >= ramp_ ? 1.0f : static_cast<float>(edge) / static_cast<float>(ramp_);
    gain[f - from] *= 1.0f - weight;
  }
}

void Timeline::add_duck(std::unique_ptr<Duck> duck) {
  ducks_.push_back(std::move(duck));
  prepared_ = false;
}

void Timeline::add(std::unique_ptr<Replacement> stream) {
  streams_.push_back(std::move(stream));
  prepared_ = false;
}

void Timeline::prepare() {
  if (prepared_) return;
  auto by_start = [](const auto& a, const auto& b) { return a->span().begin < b->span().begin; };
  std::stable_sort(ducks_.begin(), ducks_.end(), by_start);
  std::stable_sort(streams_.begin(), streams_.end(), by_start);
  duck_max_end_.clear();
  int64_t m = INT64_MIN;
  for (const auto& d : ducks_) duck_max_end_.push_back(m = std::max(m, d->span().end));
  next_stream_ = 0;
  active_.clear();
  prepared_ = true;
}

void Timeline::duck_gains(int64_t from, size_t count, std::vector<float>& gain, bool& any) const {
  const int64_t to = from + static_cast<int64_t>(count);
  // Ducks starting before `to`, walked back while some earlier one may still reach `from`.
  size_t hi = static_cast<size_t>(std::lower_bound(ducks_.begin(), ducks_.end(), to,
                                                   [](const auto& d, int64_t t) { return d->span().begin < t; }) -
                                  ducks_.begin());
  any = false;
  for (size_t i = hi; i-- > 0;) {
    // The entry is the furthest end among ducks 0 to i, so nothing earlier can reach the block.
    // With spans 0-100 and 10-20 and a block from 50, both entries are 100, and the walk passes
    // the short duck to find the long one.
    if (duck_max_end_[i] <= from) break;
    if (!ducks_[i]->span().overlaps(from, to)) continue;
    if (!any) {
      gain.assign(count, 1.0f);
      any = true;
    }
    ducks_[i]->apply(from, count, gain.data());
  }
}

Result<> Timeline::read_ducked_song(int64_t from, size_t count, float* out) const {
  if (auto r = song_.read(from, count, out); !r) return r;
  // Within render() the lists are already prepared, so a stream that reads the ducked song from
  // its add_to does not reset active_ in the middle of the loop there.
  const_cast<Timeline*>(this)->prepare();
  bool any = false;
  duck_gains(from, count, donor_gain_, any);
  if (any)
    for (size_t i = 0; i < count; ++i) out[2 * i] *= donor_gain_[i], out[2 * i + 1] *= donor_gain_[i];
  return {};
}

Result<> Timeline::render(int64_t from, size_t count, float* out) {
  prepare();
  if (auto r = song_.read(from, count, out); !r) return r;
  bool any = false;
  duck_gains(from, count, gain_, any);
  if (any)
    for (size_t i = 0; i < count; ++i) out[2 * i] *= gain_[i], out[2 * i + 1] *= gain_[i];

  const int64_t to = from + static_cast<int64_t>(count);
  while (next_stream_ < streams_.size() && streams_[next_stream_]->span().begin < to)
    active_.push_back(streams_[next_stream_++].get());
  for (size_t i = 0; i < active_.size();) {
    Replacement* s = active_[i];
    const FrameSpan sp = s->span();
    if (sp.end <= from) {
      s->release();
      // The next stream moves into slot i, so the index stays put.
      active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    // For a block 100-200 and a span 150-180 the stream is asked for 30 frames, added from out +
    // 100, two floats to a frame.
    const int64_t a = std::max(from, sp.begin), b = std::min(to, sp.end);
    if (a < b)
      if (auto r = s->add_to(a, static_cast<size_t>(b - a), out + 2 * (a - from)); !r) return r;
    ++i;
  }
  return {};
}

}  // namespace tessaro::render
