#pragma once
// A few seconds of an edit rendered on their own, for the editor to let the user hear a word
// with its effect without exporting the song. The window is laid out and rendered by the same
// code as the whole render (the plan from the song's analysis, lay_out_edits, the timeline),
// so its frames are the ones the export would hold there.
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "base/context.h"
#include "effects/words.h"
#include "render/decode.h"
#include "render/edit_layout.h"
#include "render/effect_planning.h"
#include "render/ffmpeg_child.h"
#include "render/sound_cache.h"

namespace tessaro::render {

// What "scratch" words play, as a render has it once its sound is decoded: the frames, and
// their levels or why they could not be measured.
struct PlayedSound {
  SoundFrames frames;
  Result<effects::SourceLevels> levels = fail("no sound");
};

// The edit as a render lays it out once the song is analysed: the plan's gains and repeat
// plan over the words, the sound and its volume.
EditLayout planned_layout(const EffectPlanner& planner, const PlanNeeds& needs,
                          const std::vector<effects::ReducedWord>& words,
                          const Result<effects::SourceAnalysis>& analysis, const std::optional<PlayedSound>& sound,
                          double sound_volume);

// The sound at `path` decoded and measured, from the kept copy when the file is unchanged
// (sound_cache.h); a new decode is kept for the next render or preview.
Result<PlayedSound> decode_played_sound(const Ctx& ctx, const FfmpegTool& tool, const std::filesystem::path& path,
                                        const std::filesystem::path& temp_dir);

struct WindowRequest {
  std::filesystem::path source;  // for the tag BPM a repeat word may use, as the render reads it
  std::vector<effects::ReducedWord> words;  // the whole edit, as the render gets it
  std::optional<PlayedSound> sound;         // what "scratch" words play; none: they stay silent
  double sound_volume = 1;
  double start = 0, end = 0;  // seconds of the song to hear
};

struct WindowFrames {
  int64_t begin = 0;          // the window's first frame in the song
  std::vector<float> frames;  // interleaved stereo, 44.1 kHz
};

// The window [start, end) of the edit rendered from `song` (the song's decode with its
// analysis). A window that is empty, reversed, not finite, starts before the song or past its
// end is refused; one running past the end is cut there.
Result<WindowFrames> render_window(const EffectPlanner& planner, const Decoded& song, const WindowRequest& request);

// The longest window render_window takes, in seconds.
inline constexpr double kMaxWindowSeconds = 30;

}  // namespace tessaro::render
