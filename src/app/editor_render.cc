// ProcessAudio and ProcessAudioWithSound: the render engine does the edit (one decode, the
// edits computed on the samples, one encode through a pipe); this side checks the request,
// finds the sounds, reports progress and carries the ID3 tags over.
#include "app/editor_render.h"

#include <cmath>
#include <cstdio>

#include "app/app.h"
#include "app/custom_sounds.h"
#include "app/editor_log.h"
#include "base/text.h"
#include "metadata/id3_render.h"
#include "base/file.h"
#include "render/effect_planning.h"
#include "render/effect_sounds.h"
#include "render/render_edit.h"

namespace tessaro::app {

namespace fs = std::filesystem;

namespace {

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// A single Instrumental word is enough for both entry points to refuse the whole request before
// they look at a file.
bool has_instrumental(const std::vector<effects::Word>& words) {
  for (const auto& w : words)
    if (w.action == effects::action::kInstrumental) return true;
  return false;
}

// The action alone does not count: window_for_word must also accept the word's times. render_edit
// sets a sound on its request only when this holds.
bool scratch_in_use(const std::vector<effects::Word>& words) {
  for (const auto& w : words) {
    effects::Window win;
    if (w.action == effects::action::kScratch && effects::window_for_word(w.action, w.start, w.end, win)) return true;
  }
  return false;
}

// The words as "%+v" prints them.
std::string words_text(const std::vector<effects::Word>& words) {
  std::string s = "[";
  for (size_t i = 0; i < words.size(); ++i) {
    const auto& w = words[i];
    if (i) s += " ";
    s += format("{Word:%s Start:%v End:%v Confidence:%v Action:%s NeedsReview:%t ReviewReason:%s}",
                {w.word, w.start, w.end, w.confidence, w.action, w.needs_review, w.review_reason});
  }
  return s + "]";
}

const char* kInstrumentalRefusal = "use the Tessaro editor session to render Instrumental";

}  // namespace

void to_json(json& j, const ProcessProgress& p) {
  j = json{{"stage", p.stage},
           {"current", p.current},
           {"total", p.total},
           {"fraction", p.fraction ? json(*p.fraction) : json(nullptr)},
           {"message", p.message}};
}

// Only the last extension is dropped and the folder is kept: /music/a.b.flac with format mp3 gives
// /music/a.b (clean).mp3. A format other than opus gets .mp3.
std::string output_file_name(const std::string& input, const std::string& format) {
  fs::path in(input);
  std::string name = in.filename().string();
  auto dot = name.rfind('.');
  if (dot != std::string::npos) name.erase(dot);
  name += std::string(" (clean)") + (format == "opus" ? ".opus" : ".mp3");
  return (in.parent_path() / name).string();
}

bool is_local_file_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Both separators are refused on every platform, and so is the colon, which on Windows marks a
  // drive or an alternate stream.
  if (name.find_first_of("/\\") != std::string::npos || name.find(':') != std::string::npos) return false;
  if (name.find('\0') != std::string::npos) return false;
  // Device names are reserved on Windows with any extension; refusing them everywhere keeps a
  // name chosen here valid on every platform.
  std::string stem = to_lower(name.substr(0, name.find('.')));
  while (!stem.empty() && (stem.back() == ' ')) stem.pop_back();
  // The stem ends at the first dot and loses trailing spaces, so NUL.tar.mp3 is caught as nul and
  // "aux .mp3" as aux.
  for (const char* dev : {"con", "prn", "aux", "nul", "conin$", "conout$"})
    if (stem == dev) return false;
  // COM1.mp3 has the stem com1 and is refused; com10 has five characters and passes.
  if (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '0' && stem[3] <= '9')
    return false;
  return true;
}

// Compares file identities instead of path text. The destination is looked up first: when nothing
// exists there it cannot be the source, and the answer is false without a look at the source.
// Other lookup failures are errors, not false, so callers stop instead of risking the original.
Result<bool> export_matches_source(const fs::path& source, const fs::path& destination) {
  auto dest = file_id(destination);
  if (!dest) {
    const auto* e = dest.error().find<SysErrno>();
    if (e && e->not_found()) return false;
    return fail(errorf("could not check export destination: %w", {dest.error()}));
  }
  auto src = file_id(source);
  if (!src) return fail(errorf("could not check original audio: %w", {src.error()}));
  return *dest == *src;
}

void App::emit_progress(const std::string& stage, const std::string& message, std::optional<double> fraction,
                        int current, int total) {
  emit("audio:process:progress", ProcessProgress{stage, current, total, fraction, message});
}

void App::emit_finishing() { emit_progress("finishing", "Finishing audio\u2026", std::nullopt); }

std::string App::GetOutputFileName(std::string input, std::string out_format) { return output_file_name(input, out_format); }

// On success an empty string means the name would land on the source itself; otherwise the path
// beside the input is returned, whether or not another file already stands there.
Result<std::string> App::GetBesideOriginalFileName(std::string input, std::string name) {
  if (!is_local_file_name(name) || fs::path(name).filename().string() != name) return fail("invalid export filename");
  fs::path dest = fs::path(input).parent_path() / name;
  auto same = export_matches_source(input, dest);
  if (!same) return fail(same.error());
  if (*same) return std::string();
  return dest.string();
}

// The retry hook offers the system ffmpeg when tools judges the failure worth another try, and
// nothing when it does not or no system copy is found. It copies path, so the result does not
// depend on the argument, but it also holds this, so the App must outlive it.
render::FfmpegTool App::editor_ffmpeg(const fs::path& path) {
  render::FfmpegTool tool;
  tool.path = path;
  tool.retry = [this, path](const std::optional<Error>& error, const std::string& err_text) -> std::optional<fs::path> {
    if (!tools.should_retry_with_system_tool("ffmpeg", path, error, err_text)) return std::nullopt;
    auto sys = tools.system_path("ffmpeg");
    if (!sys) return std::nullopt;
    return *sys;
  };
  return tool;
}

// Shared by both entry points. custom_volume chooses the sound: when set, sound_path is used at
// that volume; when unset, the built-in scratch asset is located. Neither happens unless a word
// has a usable scratch window. The refusals and lookups come before render::render_edit is called,
// so a request that fails one of them never starts a render.
Result<> App::render_edit(const Ctx& ctx, const std::string& input, std::string output,
                          const std::vector<effects::Word>& words, const std::string& out_format,
                          const std::string& sound_path, std::optional<double> custom_volume) {
  // A pipe or a device named as the song would hold this call in open() with no end; a
  // missing file is left to the render, which names what it could not open.
  if (auto info = stat_path(input); info && !info->regular) {
    return fail(format("The original audio file could not be read: %s is not a regular file (a folder, a device or a pipe).",
                       {input}));
  }
  if (output.empty()) output = output_file_name(input, out_format);
  // A decode ahead still under way would only compete with this render's own.
  decode_ahead_.stop();
  print(format("Processing audio with selected words: %s\n", {words_text(words)}));
  render::RenderRequest req;
  req.source = input;
  req.destination = output;
  req.format = out_format;
  req.words = effects::reduce(words);
  if (scratch_in_use(words)) {
    if (custom_volume) {
      req.sound = sound_path;
      req.sound_volume = *custom_volume;
    } else {
      emit_progress("analyzing", "Preparing sound\u2026", std::nullopt);
      auto located = render::resolve_scratch_asset();
      if (!located) return fail(located.error());
      req.sound = *located;
    }
  }
  // Needs the final output name, so it comes after the default is filled in, and it must precede
  // the render, which writes there.
  auto same = export_matches_source(input, output);
  if (!same) return fail(same.error());
  if (*same) return fail("choose a different filename or folder to keep the original audio");
  auto reporter = metadata::TagReporter::editor();
  auto tags = metadata::preserve_id3_metadata(input, out_format, reporter);
  // Having no tags to carry over does not stop the export; it leaves this flag false.
  req.tags_replaced = tags && !tags->empty();
  auto ffmpeg = tools.resolve("ffmpeg");
  if (!ffmpeg) return fail(ffmpeg.error());

  render::RenderHooks hooks;
  hooks.planner = render::EffectPlanner::editor(
      write_log,
      [this] { emit_progress("analyzing", "Analyzing audio levels\u2026", std::nullopt); });
  hooks.on_rendering = [this](std::optional<double> f) { emit_progress("rendering", "Rendering audio\u2026", f); };
  hooks.on_finishing = [this] { emit_finishing(); };
  hooks.print = [](std::string_view s) { print(std::string(s)); };
  // Captures locals of this call by reference, so the hook must not run after this function
  // returns.
  hooks.restore_tags = [&](const fs::path& out) { metadata::restore_id3_metadata(out, out_format, tags, reporter); };
  hooks.log = [](std::string_view l) { write_log(l); };
  auto r = render::render_edit(ctx, editor_ffmpeg(*ffmpeg), req, hooks);
  if (r) return {};
  // An ffmpeg failure also has its error output printed and logged here; other errors go back to
  // the caller without that.
  if (const auto* f = r.error().find<render::FfmpegFailure>()) {
    print("\n=== FFmpeg Error Details ===\n" + format("Error: %v\n", {f->error}) + format("Stdout: %s\n", {""}) +
          format("Stderr: %s\n", {f->err_text}) + "=========================\n\n");
    write_log(format("ffmpeg failed for %s: %v\n%s", {output, f->error, f->err_text}));
  }
  return fail(r.error());
}

Result<> App::ProcessAudio(const Ctx& ctx, std::string input, std::string output, std::vector<effects::Word> words,
                           std::string out_format) {
  if (has_instrumental(words)) return fail(kInstrumentalRefusal);
  return render_edit(ctx, input, output, words, out_format, "", std::nullopt);
}

Result<> App::ProcessAudioWithSound(const Ctx& ctx, std::string input, std::string output,
                                    std::vector<effects::Word> words, std::string out_format, std::string sound_id,
                                    double volume) {
  if (has_instrumental(words)) return fail(kInstrumentalRefusal);
  // NaN fails both comparisons, so without isfinite it would pass as a valid volume.
  if (!std::isfinite(volume) || volume < 0 || volume > 1) return fail("sound volume must be between 0 and 1");
  auto path = custom_sound_path(sound_id);
  if (!path) return fail(path.error());
  // Checked before asking whether a word uses scratch, so a missing sound fails the request even
  // when it would not be played.
  if (!path_exists(*path)) return fail("replacement sound is missing; import it again");
  if (!scratch_in_use(words)) return render_edit(ctx, input, output, words, out_format, "", std::nullopt);
  return render_edit(ctx, input, output, words, out_format, path->string(), volume);
}

}  // namespace tessaro::app
