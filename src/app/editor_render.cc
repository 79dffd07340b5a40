// ProcessAudio and ProcessAudioWithSound: plan the effect levels and the repeat tempo, build
// one filter graph, run FFmpeg once with live progress, and carry the ID3 tags over.
#include "app/editor_render.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "app/app.h"
#include "app/audio_duration.h"
#include "app/custom_sounds.h"
#include "base/editor_log.h"
#include "base/text.h"
#include "metadata/id3_render.h"
#include "platform/file.h"
#include "render/effect_planning.h"
#include "render/effect_sounds.h"
#include "render/filter_graph.h"
#include "render/graph_args.h"

namespace tessaro::app {

namespace fs = std::filesystem;

namespace {

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

bool has_instrumental(const std::vector<effects::Word>& words) {
  for (const auto& w : words)
    if (w.action == effects::action::kInstrumental) return true;
  return false;
}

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

struct Format {
  const char* codec;
  const char* bitrate;
  const char* rate;
};
Format format_for(const std::string& f) {
  if (f == "opus") return {"libopus", "128k", "48000"};
  return {"libmp3lame", "320k", "44100"};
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

std::optional<double> parse_render_progress(std::string_view line, double duration) {
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
  if (key != "out_time_us" && key != "out_time_ms") return std::nullopt;
  if (!(duration > 0)) return std::nullopt;
  long long us = 0;
  auto r = std::from_chars(value.data(), value.data() + value.size(), us);
  if (r.ec != std::errc() || r.ptr != value.data() + value.size() || us < 0) return std::nullopt;
  return std::min(1.0, static_cast<double>(us) / 1e6 / duration);
}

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
  if (name.find_first_of("/\\") != std::string::npos || name.find(':') != std::string::npos) return false;
  if (name.find('\0') != std::string::npos) return false;
  // Device names are reserved on Windows with any extension; refusing them everywhere keeps a
  // name chosen here valid on every platform.
  std::string stem = to_lower(name.substr(0, name.find('.')));
  while (!stem.empty() && (stem.back() == ' ')) stem.pop_back();
  for (const char* dev : {"con", "prn", "aux", "nul", "conin$", "conout$"})
    if (stem == dev) return false;
  if (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '0' && stem[3] <= '9')
    return false;
  return true;
}

Result<bool> export_matches_source(const fs::path& source, const fs::path& destination) {
  auto dest = platform::file_id(destination);
  if (!dest) {
    const auto* e = dest.error().find<platform::SysErrno>();
    if (e && e->not_found()) return false;
    return fail(errorf("could not check export destination: %w", {dest.error()}));
  }
  auto src = platform::file_id(source);
  if (!src) return fail(errorf("could not check original audio: %w", {src.error()}));
  return *dest == *src;
}

void App::emit_progress(const std::string& stage, const std::string& message, std::optional<double> fraction,
                        int current, int total) {
  emit("audio:process:progress", ProcessProgress{stage, current, total, fraction, message});
}

void App::emit_finishing() { emit_progress("finishing", "Finishing audio\u2026", std::nullopt); }

std::string App::GetOutputFileName(std::string input, std::string out_format) { return output_file_name(input, out_format); }

Result<std::string> App::GetBesideOriginalFileName(std::string input, std::string name) {
  if (!is_local_file_name(name) || fs::path(name).filename().string() != name) return fail("invalid export filename");
  fs::path dest = fs::path(input).parent_path() / name;
  auto same = export_matches_source(input, dest);
  if (!same) return fail(same.error());
  if (*same) return std::string();
  return dest.string();
}

proc::CommandResult App::run_render_with_progress(const Ctx& ctx, const std::string& input,
                                                  std::vector<std::string> args) {
  double duration = render_duration(tools, input);
  emit_progress("rendering", "Rendering audio\u2026", std::nullopt);
  args.insert(args.begin(), {"-progress", "pipe:1", "-nostats"});
  proc::CommandResult r;
  auto path = tools.resolve("ffmpeg");
  if (!path) {
    r.error = path.error();
    return r;
  }
  auto run_once = [&](const fs::path& exe) {
    std::vector<std::string> argv{exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    proc::StreamOptions so;
    so.max_line = 64 * 1024;
    auto out = proc::run_streaming(ctx, argv, [&](std::string_view line) {
      if (auto f = parse_render_progress(line, duration)) emit_progress("rendering", "Rendering audio\u2026", f);
    }, so);
    out.out.clear();
    return out;
  };
  r = run_once(*path);
  if (!r.ok() && tools.should_retry_with_system_tool("ffmpeg", *path, r.error, r.err_text)) {
    if (auto sys = tools.system_path("ffmpeg")) r = run_once(*sys);
  }
  return r;
}

Result<> App::execute_ffmpeg(const Ctx& ctx, const std::string& input, const std::string& output,
                             const std::string& graph, bool second_input, const std::string& out_format,
                             const std::string& second_path) {
  auto same = export_matches_source(input, output);
  if (!same) return fail(same.error());
  if (*same) return fail("choose a different filename or folder to keep the original audio");
  auto reporter = metadata::TagReporter::editor();
  auto tags = metadata::preserve_id3_metadata(input, out_format, reporter);

  std::vector<std::string> args{"-i", input};
  if (second_input) {
    std::string sound = second_path;
    if (sound.empty()) {
      auto located = render::resolve_scratch_asset();
      if (!located) return fail(located.error());
      sound = located->string();
    }
    args.insert(args.end(), {"-stream_loop", "-1", "-i", sound});
  }
  auto ffmpeg = tools.resolve("ffmpeg");
  if (!ffmpeg) return fail(ffmpeg.error());
  auto graph_args = render::audio_graph_args(ctx, graph, *ffmpeg);
  if (!graph_args) return fail(graph_args.error());
  args.insert(args.end(), graph_args->args.begin(), graph_args->args.end());
  Format f = format_for(out_format);
  args.insert(args.end(), {"-map", "[out]", "-c:a", f.codec, "-b:a", f.bitrate, "-ar", f.rate, "-ac", "2", "-y", output});

  print("\n=== FFmpeg Command Details ===\n" + format("Input file: %s\n", {input}) + format("Output file: %s\n", {output}) +
        format("Filter string: %s\n", {graph}) + format("Full command: ffmpeg %s\n", {join(args, " ")}) +
        "===========================\n\n");
  auto r = run_render_with_progress(ctx, input, args);
  if (r.ok()) {
    print("FFmpeg processing completed successfully\n");
    emit_finishing();
    metadata::restore_id3_metadata(output, out_format, tags, reporter);
    return {};
  }
  print("\n=== FFmpeg Error Details ===\n" + format("Error: %v\n", {*r.error}) + format("Stdout: %s\n", {r.out}) +
        format("Stderr: %s\n", {r.err_text}) + "=========================\n\n");
  write_log(format("ffmpeg failed for %s: %v\n%s", {output, *r.error, r.err_text}));
  return fail(format("error executing ffmpeg: %v\nFFmpeg output: %s", {*r.error, r.err_text}));
}

Result<> App::render_edit(const Ctx& ctx, const std::string& input, std::string output,
                          const std::vector<effects::Word>& words, const std::string& out_format,
                          const std::string& sound_path, std::optional<double> custom_volume) {
  if (output.empty()) output = output_file_name(input, out_format);
  print(format("Processing audio with selected words: %s\n", {words_text(words)}));
  bool scratch = scratch_in_use(words);
  std::string second = sound_path;
  if (scratch && !custom_volume) {
    emit_progress("analyzing", "Preparing sound\u2026", std::nullopt);
    auto located = render::resolve_scratch_asset();
    if (!located) return fail(located.error());
    second = located->string();
  }
  auto planner = render::EffectPlanner::editor(
      [this] { emit_progress("analyzing", "Analyzing audio levels\u2026", std::nullopt); });
  planner.resolve_ffmpeg = [this] { return tools.resolve("ffmpeg"); };
  auto reduced = effects::reduce(words);
  auto plan = render::plan_effects(ctx, planner, input, reduced, scratch ? fs::path(second) : fs::path());
  std::string graph = render::build_editor_filter_graph(words, scratch, plan.gains, plan.repeat,
                                                        [](std::string_view l) { write_log(l); });
  if (custom_volume) graph = render::custom_sound_filter(graph, *custom_volume);
  print(format("Generated filter string: %s\n", {graph}));
  return execute_ffmpeg(ctx, input, output, graph, scratch, out_format, scratch ? second : "");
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
  if (!std::isfinite(volume) || volume < 0 || volume > 1) return fail("sound volume must be between 0 and 1");
  auto path = custom_sound_path(sound_id);
  if (!path) return fail(path.error());
  if (!path_exists(*path)) return fail("replacement sound is missing; import it again");
  if (!scratch_in_use(words)) return render_edit(ctx, input, output, words, out_format, "", std::nullopt);
  return render_edit(ctx, input, output, words, out_format, path->string(), volume);
}

}  // namespace tessaro::app
