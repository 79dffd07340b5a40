/*
 * Renders a short span of an edited song into memory. render_window checks the span, has
 * planned_layout turn the analysis and the words into a layout, lays that over the song on a
 * Timeline, and renders it block by block, keeping the frames that fall inside the span.
 * decode_played_sound makes the PlayedSound a request may carry, from the sound cache or by a new
 * decode.
 */
#include "render/window_render.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "render/dsp.h"
#include "render/render_edit.h"
#include "render/timeline.h"

namespace tessaro::render {

namespace fs = std::filesystem;

EditLayout planned_layout(const EffectPlanner& planner, const PlanNeeds& needs,
                          const std::vector<effects::ReducedWord>& words,
                          const Result<effects::SourceAnalysis>& analysis, const std::optional<PlayedSound>& sound,
                          double sound_volume) {
  EditLayout layout;
  layout.words = words;
  // Stays empty when there is no sound; a sound that could not be measured passes on its failed
  // Result instead, so the planner can tell the two cases apart.
  std::optional<Result<effects::SourceLevels>> sound_levels;
  if (sound) {
    layout.sound = sound->frames;
    layout.sound_volume = sound_volume;
    sound_levels = sound->levels;
  }
  auto plan = plan_from_analysis(planner, needs, words, analysis, sound_levels);
  layout.gains = plan.gains;
  layout.repeat = plan.repeat;
  return layout;
}

Result<PlayedSound> decode_played_sound(const Ctx& ctx, const FfmpegTool& tool, const fs::path& path,
                                        const fs::path& temp_dir) {
  if (auto known = cached_sound(path)) return PlayedSound{known->frames, known->levels};
  auto decoded = decode_audio(ctx, tool, path, false, temp_dir);
  if (!decoded) return fail(decoded.error());
  const auto& file = *decoded->samples;
  // Two floats per frame, left and right interleaved: 44100 frames need 88200 floats.
  auto frames = std::make_shared<std::vector<float>>(static_cast<size_t>(2 * file.frames()));
  if (auto r = file.read(0, static_cast<size_t>(file.frames()), frames->data()); !r) return fail(r.error());
  PlayedSound sound{SoundFrames(std::move(frames))};
  // A failed analysis does not fail the sound: its frames are still returned, with the reason in
  // levels. Only a measured sound is remembered, so a cached copy has levels and an unmeasured one
  // is decoded again next time.
  if (decoded->analysis) {
    sound.levels = decoded->analysis->profile.source();
    remember_sound(path, {sound.frames, *sound.levels});
  } else {
    sound.levels = fail(decoded->analysis.error());
  }
  return sound;
}

Result<WindowFrames> render_window(const EffectPlanner& planner, const Decoded& song, const WindowRequest& req) {
  if (!song.samples) return fail("no decoded song to render from");
  const SongSource& source = *song.samples;
  const double song_seconds = static_cast<double>(source.frames()) / kSampleRate;
  // The finite checks are needed as well as the comparisons: every comparison with NaN is false,
  // so a NaN start or end would otherwise pass.
  if (!std::isfinite(req.start) || !std::isfinite(req.end) || req.start < 0 || req.end <= req.start)
    return fail(format("invalid preview span %.3f-%.3f s", {req.start, req.end}));
  if (req.start >= song_seconds)
    return fail(format("preview span starts at %.3f s, after the song's end at %.3f s", {req.start, song_seconds}));
  if (req.end - req.start > kMaxWindowSeconds)
    return fail(format("preview span of %.1f s is longer than %.0f s", {req.end - req.start, kMaxWindowSeconds}));

  const PlanNeeds needs = planning_needs(planner, req.source, req.words);
  const EditLayout layout = planned_layout(planner, needs, req.words, song.analysis, req.sound, req.sound_volume);
  Timeline timeline(source);
  lay_out_edits(timeline, source, layout);

  WindowFrames out;
  out.begin = to_frames(req.start);
  // Cut at the song's end: for 8-12 s of a 10 s song, begin is 352800 and end 441000, which gives
  // 88200 frames or 176400 floats. The max below keeps a negative length from turning into a huge
  // size.
  const int64_t end = std::min(to_frames(req.end), source.frames());
  out.frames.assign(static_cast<size_t>(2 * std::max<int64_t>(0, end - out.begin)), 0.0f);
  // Blocks as the render cuts them, from the start of any stream already sounding at the
  // window's start; the frames before the window are rendered only to be dropped.
  std::vector<float> block(2 * kBlockFrames);
  for (int64_t at = stream_safe_start(req.words, out.begin); at < end;) {
    // The last block is shortened so that rendering stops exactly at end.
    const size_t n = static_cast<size_t>(std::min<int64_t>(kBlockFrames, end - at));
    if (auto r = timeline.render(at, n, block.data()); !r) return fail(r.error());
    // A block wholly before the window copies nothing. One that straddles its start copies the
    // tail: with the block at frame 1000 and the window at 1500, from is 1500, so 1000 floats are
    // skipped and the copy lands at offset 0.
    const int64_t from = std::max(at, out.begin);
    if (from < at + static_cast<int64_t>(n))
      std::copy(block.begin() + 2 * (from - at), block.begin() + static_cast<std::ptrdiff_t>(2 * n),
                out.frames.begin() + 2 * (from - out.begin));
    at += static_cast<int64_t>(n);
  }
  return out;
}

}  // namespace tessaro::render
