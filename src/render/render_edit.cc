#include "render/render_edit.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "base/file.h"
#include "render/decode.h"
#include "render/decode_cache.h"
#include "render/output_files.h"
#include "render/temp_space.h"
#include "render/edit_layout.h"
#include "render/encode.h"
#include "render/prefix_render.h"
#include "render/sample_file.h"
#include "render/sound_cache.h"
#include "render/window_render.h"

namespace tessaro::render {

namespace fs = std::filesystem;

namespace {

// The output is written beside the destination under a hidden name with the same extension
// (the container follows it) and renamed over the destination once it is complete.
Result<TempFileGuard> make_partial_output(const fs::path& destination) {
  fs::path dir = destination.parent_path();
  if (dir.empty()) dir = ".";
  // A render of the same output killed an hour or more ago left its partial file here.
  remove_stale_partial_outputs(destination);
  auto f = make_temp_file(dir, partial_output_pattern(destination));
  if (!f) return fail(errorf("could not create the export file in %s: %w", {dir.string(), f.error()}));
  return f;
}

Result<SoundFrames> load_sound(const SampleFile& file) {
  auto frames = std::make_shared<std::vector<float>>(static_cast<size_t>(2 * file.frames()));
  if (auto r = file.read(0, static_cast<size_t>(file.frames()), frames->data()); !r) return fail(r.error());
  return SoundFrames(std::move(frames));
}

// Reports the fraction of frames delivered at every whole percent.
class Progress {
 public:
  Progress(const RenderHooks& hooks, int64_t total) : hooks_(hooks), total_(total) {}
  void restart() { last_ = -1; }
  void delivered(int64_t frames) {
    if (!hooks_.on_rendering || total_ <= 0) return;
    const double f = std::min(1.0, static_cast<double>(frames) / static_cast<double>(total_));
    const int percent = static_cast<int>(std::floor(f * 100));
    if (percent == last_) return;
    last_ = percent;
    hooks_.on_rendering(f);
  }

 private:
  const RenderHooks& hooks_;
  int64_t total_;
  int last_ = -1;
};

struct Pass {
  std::optional<Error> fatal;    // ours, not the encoder's: no retry
  FfmpegChild::Outcome outcome;  // the encoder's end
};

// Renders the timeline into one encoder run (`child`, started by the caller), from `start`:
// the frames before it were delivered while the song decoded, and are reported now as they
// were delivered. The timeline is laid out afresh for every pass, since its streams move
// forward only.
Pass encode_pass(Result<std::unique_ptr<FfmpegChild>> child, const Ctx& ctx, const SongSource& song,
                 const EditLayout& layout, Progress& progress, int64_t start = 0) {
  Pass p;
  Timeline timeline(song);
  lay_out_edits(timeline, song, layout);
  if (!child) {
    p.outcome.error = child.error();
    return p;
  }
  for (int64_t at = static_cast<int64_t>(kBlockFrames); at < start; at += static_cast<int64_t>(kBlockFrames))
    progress.delivered(at);
  if (start > 0) progress.delivered(start);
  std::vector<float> block(2 * kBlockFrames);
  const int64_t total = song.frames();
  for (int64_t at = start; at < total;) {
    if (ctx && ctx->done()) break;
    const size_t n = static_cast<size_t>(std::min<int64_t>(kBlockFrames, total - at));
    if (auto r = timeline.render(at, n, block.data()); !r) {
      p.fatal = r.error();
      (*child)->kill();
      break;
    }
    auto w = (*child)->process().write_stdin({reinterpret_cast<const char*>(block.data()), n * 2 * sizeof(float)});
    if (!w) break;  // the encoder has gone; its exit tells why
    at += static_cast<int64_t>(n);
    progress.delivered(at);
  }
  p.outcome = (*child)->finish();
  return p;
}

// The caller's own decode of the source, when it is of the file as it is now.
std::optional<Decoded> predecoded_song(const RenderRequest& req, const SourceIdentity& now, bool with_tempo) {
  const auto& p = req.predecoded;
  if (!p || !(p->read == now) || (with_tempo && !p->with_tempo)) return std::nullopt;
  Decoded song{p->song.samples, p->song.analysis};
  // Exactly what a decode without the estimate would have given.
  if (!with_tempo && song.analysis) song.analysis->tempo.reset();
  return song;
}

}  // namespace

Result<> render_edit(const Ctx& ctx, const FfmpegTool& tool, const RenderRequest& req, const RenderHooks& hooks) {
  auto print = [&](const std::string& s) {
    if (hooks.print) hooks.print(s);
  };
  const PlanNeeds needs = planning_needs(hooks.planner, req.source, req.words);
  auto partial = make_partial_output(req.destination);
  if (!partial) return fail(partial.error());
  // The same unchanged song decoded by an earlier render needs no decode at all. Its identity
  // is taken before the decode, so a file changed meanwhile is not kept as decoded.
  const std::optional<SourceIdentity> read_id = source_identity(req.source);
  std::optional<Decoded> reused = read_id ? predecoded_song(req, *read_id, needs.want_tempo) : std::nullopt;
  if (!reused && read_id) reused = cached_decode(*read_id, needs.want_tempo);
  const fs::path temp_dir = req.temp_dir.empty() ? fs::temp_directory_path() : req.temp_dir;
  // The song's length when the caller knows it, else at least up to its last word.
  double seconds = req.source_seconds;
  for (const auto& w : req.words) seconds = std::max(seconds, w.end);
  const uint64_t decode_bytes = decoded_bytes(seconds);
  if (!reused)
    if (auto room = make_room_for_decode(temp_dir, decode_bytes); !room) return fail(room.error());
  // Else the song's decoder first: every frame of the output waits for it, while the encoder
  // has its own start-up to get through before it can take any.
  std::optional<Result<std::unique_ptr<FfmpegChild>>> song_decoder;
  if (!reused) song_decoder = FfmpegChild::start(ctx, tool.path, decode_args(req.source), false);
  const OutputFormat format = output_format(req.format);
  const auto enc_args = encode_args(req.source, partial->path(), format, !req.tags_replaced);
  const std::string decode_command =
      reused ? "none (the song is unchanged since the previous render decoded it)"
             : "ffmpeg " + join(decode_args(req.source), " ");
  print("\n=== FFmpeg Command Details ===\n" + tessaro::format("Input file: %s\n", {req.source.string()}) +
        tessaro::format("Output file: %s\n", {req.destination.string()}) +
        tessaro::format("Decode command: %s\n", {decode_command}) +
        tessaro::format("Encode command: ffmpeg %s\n", {join(enc_args, " ")}) + "===========================\n\n");

  if (needs.analysis()) {
    if (hooks.planner.on_analyzing) hooks.planner.on_analyzing();
  } else if (hooks.on_rendering) {
    hooks.on_rendering(std::nullopt);
  }
  // The encoder and the sound's decode start together with the song's decode, so their
  // start-up (and the sound's whole decode) happen while the song decodes, on the other core.
  // Only the first run of each starts early: a second attempt with another FFmpeg is decided
  // in the same order as before, after the song.
  auto encoder = FfmpegChild::start(ctx, tool.path, enc_args, true);
  std::optional<DecodeAttempt> sound_first;
  std::thread sound_thread;
  const std::optional<DecodedSound> known_sound = req.sound.empty() ? std::nullopt : cached_sound(req.sound);
  // The sound as soon as its first run decoded and measured it, for the render that follows
  // the decode; a failed first run gives none (a second run's is only for the final plan).
  std::promise<std::optional<DecodedSound>> sound_ready;
  std::shared_future<std::optional<DecodedSound>> sound_early = sound_ready.get_future().share();
  if (known_sound) sound_ready.set_value(known_sound);
  if (!req.sound.empty() && !known_sound) {
    sound_thread = std::thread([&] {
      sound_first = decode_once(ctx, tool.path, req.sound, false, temp_dir);
      std::optional<DecodedSound> sound;
      if (sound_first->decoded && sound_first->decoded->analysis)
        if (auto frames = load_sound(*sound_first->decoded->samples))
          sound = DecodedSound{*frames, sound_first->decoded->analysis->profile.source()};
      sound_ready.set_value(sound);
    });
  }
  struct Joiner {
    std::thread& t;
    ~Joiner() {
      if (t.joinable()) t.join();
    }
  } sound_joiner{sound_thread};

  // The prefix follows the decode's levels until it is joined, after the plan: both live
  // here, out of the decode's own scope.
  std::optional<LevelTrace> trace;
  std::optional<PrefixRender> prefix;
  auto decode_song = [&]() -> Result<Decoded> {
    auto song_file = SampleFile::create(temp_dir, decode_bytes);
    if (!song_file) return fail(song_file.error());
    std::shared_ptr<SampleFile> file = std::move(*song_file);
    // What is settled is encoded while the song decodes: what needs no analysis at once, a
    // level-matched effect once the music around it is measured.
    if (needs.level_matching) trace.emplace();
    if (encoder && (trace || analysis_free_frames(req.words, needs.analysis()) > 0)) {
      EditLayout early;
      early.words = req.words;
      early.extra_protected = req.extra_protected;
      early.sound_volume = req.sound_volume;
      early.instrumental = req.instrumental;
      prefix.emplace(ctx, **encoder, file, std::move(early), needs.analysis(), trace ? &*trace : nullptr, sound_early,
                     kBlockFrames);
    }
    DecodeAttempt first = decode_once(ctx, tool.path, req.source, needs.want_tempo, temp_dir, file,
                                      trace ? &*trace : nullptr, std::move(*song_decoder));
    if (!first.decoded && prefix) {
      // Frames from a failed run are void: an encoder that received any is replaced.
      const bool fed = prefix->join().delivered > 0;
      prefix.reset();
      if (fed) {
        (*encoder)->kill();
        (*encoder)->finish();
        encoder = FfmpegChild::start(ctx, tool.path, enc_args, true);
      }
    }
    auto decoded = decode_audio(ctx, tool, req.source, needs.want_tempo, temp_dir, std::move(first));
    if (decoded && read_id) remember_decode(req.source, *read_id, *decoded, needs.want_tempo);
    return decoded;
  };
  Result<Decoded> song = reused ? Result<Decoded>(std::move(*reused)) : decode_song();
  if (sound_thread.joinable()) sound_thread.join();
  if (!song) return fail(song.error());

  std::optional<PlayedSound> played;
  if (known_sound) {
    played = PlayedSound{known_sound->frames, known_sound->levels};
  } else if (!req.sound.empty()) {
    auto sound = decode_audio(ctx, tool, req.sound, false, temp_dir, std::move(*sound_first));
    if (!sound) return fail(sound.error());
    auto frames = load_sound(*sound->samples);
    if (!frames) return fail(frames.error());
    played = PlayedSound{*frames};
    if (sound->analysis) {
      played->levels = sound->analysis->profile.source();
      remember_sound(req.sound, {*frames, *played->levels});
    } else {
      played->levels = fail(sound->analysis.error());
    }
  }
  // The one plan and layout of an edit, shared with the preview of a window (window_render.h).
  EditLayout layout = planned_layout(hooks.planner, needs, req.words, song->analysis, played, req.sound_volume);
  layout.extra_protected = req.extra_protected;
  layout.instrumental = req.instrumental;
  layout.log = hooks.log;
  if (needs.analysis() && hooks.on_rendering) hooks.on_rendering(std::nullopt);

  {
    // Laid out once ahead to print the plan and log the donors; every pass lays it out anew.
    Timeline preview(*song->samples);
    print(tessaro::format("Edit plan: %s\n", {lay_out_edits(preview, *song->samples, layout).description}));
    layout.log = nullptr;
  }

  Progress progress(hooks, song->samples->frames());
  int64_t start = 0;
  if (prefix) {
    auto early = prefix->join();
    prefix.reset();
    if (early.fatal) return fail(*early.fatal);
    start = early.delivered;
  }
  Pass pass = encode_pass(std::move(encoder), ctx, *song->samples, layout, progress, start);
  if (!pass.fatal && pass.outcome.error && tool.retry && !(ctx && ctx->done())) {
    if (auto other = tool.retry(pass.outcome.error, pass.outcome.err_text)) {
      progress.restart();
      pass = encode_pass(FfmpegChild::start(ctx, *other, enc_args, true), ctx, *song->samples, layout, progress);
    }
  }
  if (pass.fatal) return fail(*pass.fatal);
  if (pass.outcome.error) return fail(ffmpeg_error({*pass.outcome.error, pass.outcome.err_text}));

  print("FFmpeg processing completed successfully\n");
  if (hooks.on_finishing) hooks.on_finishing();
  if (hooks.restore_tags) hooks.restore_tags(partial->path());
  if (auto r = File::open(partial->path(), File::Mode::Read); r) {
    if (auto c = r->chmod(0644); !c) return fail(c.error());
  }
  std::error_code ec;
  fs::rename(partial->path(), req.destination, ec);
  if (ec)
    return fail(tessaro::format("could not put the export in place at %s: %s", {req.destination.string(), ec.message()}));
  partial->release();
  return {};
}

}  // namespace tessaro::render
