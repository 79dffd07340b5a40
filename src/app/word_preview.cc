// RenderPreview: a word or manual region heard with its effect, without exporting the song.
// The window is rendered by the engine's own plan and layout (render/window_render.h) from
// the kept decode, so it sounds as the export will there.
#include "app/word_preview.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <signal.h>
#include <unistd.h>

#include "app/app.h"
#include "app/custom_sounds.h"
#include "app/editor_log.h"
#include "app/media_registry.h"
#include "base/file.h"
#include "base/files.h"
#include "base/text.h"
#include "render/decode_cache.h"
#include "render/effect_planning.h"
#include "render/effect_sounds.h"
#include "render/window_render.h"

namespace tessaro::app {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kDirPrefix = "tessaro-previews-";

// Appends the low bytes of v, lowest first: 44100 (0xAC44) in 4 bytes is 44 AC 00 00.
void put_le(std::string& s, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Folders of editors no longer running.
void remove_stale_dirs(const fs::path& temp) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(temp, ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(kDirPrefix)) continue;
    const std::string rest = name.substr(std::strlen(kDirPrefix));
    const long pid = std::strtol(rest.c_str(), nullptr, 10);
    // strtol gives 0 for a name without a number. Zero and negative ids must not reach kill, where
    // they stand for groups of processes.
    if (pid <= 0 || pid == ::getpid()) continue;
    // Signal 0 sends nothing and only tests whether the process exists. ESRCH alone proves it
    // gone; a refusal such as EPERM means it is running, so its folder stays.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::error_code rm;
    fs::remove_all(e.path(), rm);
  }
}

// Counts the instrumental words that overlap the span. Touching an edge is not enough: a word at
// 1.0-2.0 s is outside a span that starts at 2.0 s.
int instrumental_in(const std::vector<effects::Word>& words, double start, double end) {
  int n = 0;
  for (const auto& w : words)
    if (w.action == effects::action::kInstrumental && w.start < end && w.end > start) ++n;
  return n;
}

// A scratch word counts only if it gets an effect window; without one, the caller skips finding
// and decoding the sound.
bool scratch_heard(const std::vector<effects::Word>& words) {
  for (const auto& w : words) {
    effects::Window win;
    if (w.action == effects::action::kScratch && effects::window_for_word(w.action, w.start, w.end, win)) return true;
  }
  return false;
}

}  // namespace

void to_json(json& j, const WordPreview& p) {
  j = json{{"url", p.url}, {"start", p.start}, {"end", p.end}, {"instrumentalMuted", p.instrumental_muted}};
}

// Expects interleaved stereo at 44100 Hz and puts a 44-byte header before 16-bit samples. The RIFF
// size leaves out its own first 8 bytes, hence 36 + data: one second is 88200 floats, 176400 data
// bytes and a RIFF size of 176436.
std::string wav_bytes(const std::vector<float>& frames) {
  const uint32_t data = static_cast<uint32_t>(frames.size() * 2);
  std::string s;
  s.reserve(44 + data);
  s += "RIFF";
  put_le(s, 36 + data, 4);
  s += "WAVEfmt ";
  put_le(s, 16, 4);
  put_le(s, 1, 2);  // PCM
  put_le(s, 2, 2);  // channels
  put_le(s, 44100, 4);
  // Bytes per second: a frame is two channels of two bytes, the 4 written next as the block size.
  put_le(s, 44100 * 4, 4);
  put_le(s, 4, 2);
  put_le(s, 16, 2);
  s += "data";
  put_le(s, data, 4);
  for (float f : frames) {
    // NaN would pass through clamp, so values that are not finite become silence first. Clamping
    // keeps the product within int16_t: 1.5 gives 32767 and -1.0 gives -32767.
    const float c = std::isfinite(f) ? std::clamp(f, -1.0f, 1.0f) : 0.0f;
    const auto v = static_cast<int16_t>(std::lround(c * 32767.0f));
    put_le(s, static_cast<uint16_t>(v), 2);
  }
  return s;
}

PreviewFiles::~PreviewFiles() {
  if (dir_.empty()) return;
  // Handles go before the files, so no address still resolves to a file being deleted.
  for (const auto& f : files_) media_->remove(f);
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// Stores one preview and returns its media handle, keeping the newest kKept files. The first call
// also sweeps old folders and makes this process's own; dir_ is set only once that succeeds, so a
// failure is tried again on the next call.
Result<std::string> PreviewFiles::put(const std::string& bytes) {
  std::lock_guard lock(mu_);
  if (dir_.empty()) {
    const fs::path temp = fs::temp_directory_path();
    remove_stale_dirs(temp);
    const fs::path dir = temp / format("%s%d", {kDirPrefix, static_cast<long>(::getpid())});
    if (auto r = make_dirs(dir, 0700); !r) return fail(errorf("could not make the preview folder: %w", {r.error()}));
    dir_ = dir;
  }
  // The number only rises, so each preview has a new path. The registry returns the existing
  // handle for a path it knows, and a reused name would share an address with older audio.
  const fs::path file = dir_ / format("preview-%d.wav", {++next_});
  if (auto r = write_file(file, bytes, 0600); !r) return fail(errorf("could not write the preview: %w", {r.error()}));
  auto handle = media_->add(file);
  if (!handle) {
    std::error_code ec;
    fs::remove(file, ec);
    return fail(handle.error());
  }
  files_.push_back(file);
  while (files_.size() > kKept) {
    media_->remove(files_.front());
    std::error_code ec;
    fs::remove(files_.front(), ec);
    files_.pop_front();
  }
  return handle;
}

// Looks for the song's decode in the cache, then waits for a decode ahead and looks again, and
// only then decodes afresh. peaks_mu_ is held throughout, so a second caller waits and can find
// the result kept. ctx must not be null.
Result<render::Decoded> App::kept_decode(const Ctx& ctx, const std::string& path, bool with_tempo,
                                         std::string* from) {
  // Taken in slices of 50 ms, so a cancelled call can leave while another holder is still busy.
  std::unique_lock lock(peaks_mu_, std::defer_lock);
  while (!lock.try_lock_for(50ms))
    if (ctx->done()) return fail(*ctx->err());
  auto song = render::cached_decode(path, with_tempo);
  if (!song) {
    // The song is being decoded while it is transcribed: that decode is the one to wait for.
    decode_ahead_.wait_for(ctx, path);
    if (ctx->done()) return fail(*ctx->err());
    song = render::cached_decode(path, with_tempo);
  }
  if (from) *from = "kept decode";
  if (song) return std::move(*song);
  auto ffmpeg = tools.resolve("ffmpeg");
  if (!ffmpeg) return fail(ffmpeg.error());
  // Read before decoding, so a file replaced meanwhile does not get the old audio kept under its
  // new identity. Without an identity the decode is returned but not kept.
  const auto read = render::source_identity(path);
  // With the tempo estimate, as the decode ahead does: kept, it then serves every export.
  auto decoded = render::decode_audio(ctx, editor_ffmpeg(*ffmpeg), path, true, fs::temp_directory_path());
  if (!decoded) return fail(decoded.error());
  if (read) render::remember_decode(path, *read, *decoded, true);
  if (from) *from = "new decode";
  return decoded;
}

// Checks the request, gathers the sound and the song's decode, renders the window and stores it as
// a WAV under a media handle. The start and end returned are those of the rendered window, not the
// ones asked for.
Result<WordPreview> App::RenderPreview(const Ctx& ctx, std::string path, std::vector<effects::Word> words,
                                       std::string sound_id, double volume, double start, double end) {
  const auto began = std::chrono::steady_clock::now();
  auto info = stat_path(path);
  if (!info) return fail(errorf("error accessing file: %v", {info.error()}));
  if (!info->regular) return fail(format("error accessing file: %s is not a regular file", {path}));
  if (!std::isfinite(start) || !std::isfinite(end) || start < 0 || end <= start)
    return fail(format("invalid preview span %.3f-%.3f s", {start, end}));

  // Without a base the finished preview could not be fetched, so this is refused before any
  // decoding.
  if (media_->base().empty()) return fail("audio files are not served here");

  render::WindowRequest req;
  req.source = path;
  req.words = effects::reduce(words);
  req.start = start;
  req.end = end;
  auto ffmpeg = tools.resolve("ffmpeg");
  if (!ffmpeg) return fail(ffmpeg.error());
  const render::FfmpegTool tool = editor_ffmpeg(*ffmpeg);
  // The sound "scratch" words play, chosen as the export chooses it.
  if (scratch_heard(words)) {
    fs::path sound;
    if (!sound_id.empty()) {
      // The volume is checked and used only with a custom sound; the built-in one leaves
      // sound_volume at the request's default.
      if (!std::isfinite(volume) || volume < 0 || volume > 1) return fail("sound volume must be between 0 and 1");
      auto p = custom_sound_path(sound_id);
      if (!p) return fail(p.error());
      if (!path_exists(*p)) return fail("replacement sound is missing; import it again");
      sound = *p;
      req.sound_volume = volume;
    } else {
      auto located = render::resolve_scratch_asset();
      if (!located) return fail(located.error());
      sound = *located;
    }
    auto played = render::decode_played_sound(ctx, tool, sound, fs::temp_directory_path());
    if (!played) return fail(played.error());
    req.sound = std::move(*played);
  }

  const auto planner = render::EffectPlanner::editor(write_log, nullptr);
  // Settled first because the cache lookup depends on it; a new decode takes the tempo estimate
  // either way.
  const bool want_tempo = render::planning_needs(planner, path, req.words).want_tempo;
  std::string from;
  auto song = kept_decode(ctx, path, want_tempo, &from);
  if (!song) {
    write_log(format("[preview] error path=%s error=%v", {path, song.error()}));
    return fail(song.error());
  }
  auto window = render::render_window(planner, *song, req);
  if (!window) return fail(window.error());
  auto handle = previews_->put(wav_bytes(window->frames));
  if (!handle) return fail(handle.error());
  WordPreview out;
  out.url = media_->base() + *handle;
  // begin counts frames, while frames holds two floats for each: a begin of 88200 is 2.0 s, and
  // 44100 floats add 0.5 s.
  out.start = static_cast<double>(window->begin) / 44100.0;
  out.end = out.start + static_cast<double>(window->frames.size() / 2) / 44100.0;
  // Counted over the rendered span, so it matches the audio that is heard.
  out.instrumental_muted = instrumental_in(words, out.start, out.end);
  const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
  write_log(format("[preview] path=%s span=%.3f-%.3f from=%s ms=%.1f", {path, out.start, out.end, from, ms}));
  return out;
}

}  // namespace tessaro::app
