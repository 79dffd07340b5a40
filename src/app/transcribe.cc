// The editor's transcription: input checks, the plan's song limit, compression of large songs,
// the cloud job with status events, one sentence per failure, and the instrumental session.
#include <chrono>
#include <set>

#include "app/app.h"
#include "app/audio_duration.h"
#include "app/process_state.h"
#include "base/crypto.h"
#include "app/editor_log.h"
#include "base/files.h"
#include "base/text.h"
#include "cloud/backend_error.h"
#include "cloud/endpoints.h"
#include "cloud/instrumental_availability.h"
#include "cloud/song_limits.h"
#include "cloud/transcription.h"
#include "base/file.h"
#include "platform/folders.h"
#include "render/decode_cache.h"
#include "render/output_files.h"

namespace tessaro::app {

namespace fs = std::filesystem;

void to_json(json& j, const TessaroEditorTranscript& t) {
  j = json{{"text", t.text}, {"words", t.words}, {"sessionId", t.session_id}, {"instrumentalState", t.instrumental_state}};
}

// Prefers the service's own wording when the error carries a message that is neither a fallback
// nor blank. The fixed sentences serve otherwise, with one of their own for a length that could
// not be determined, which is not the same as a song over the limit.
std::string song_too_long_text(const Error& e) {
  if (const auto* b = e.find<cloud::BackendError>(); b && !b->message_is_fallback) {
    std::string_view m = trim(b->message);
    if (!m.empty()) return std::string(m);
  }
  if (cloud::has_backend_code(e, "SONG_DURATION_UNAVAILABLE"))
    return "Tessaro could not read this song's length. Re-export the file and try again.";
  return "This song is longer than your plan allows. DJ mixes and podcasts are a planned feature.";
}

Result<> check_editor_song_length(const Ctx& ctx, const std::string& api_key, const std::string& base_url,
                                  int limit_minutes, double duration) {
  // A duration of zero or less cannot be compared with a limit, so the song passes here without a
  // limit being looked up.
  if (duration <= 0) return {};
  Ctx c = cloud::with_max_song_minutes(ctx, limit_minutes);
  int limit = cloud::resolve_max_song_minutes(c, base_url, api_key);
  if (auto r = cloud::check_song_length(limit, duration); !r) return fail(song_too_long_text(r.error()));
  return {};
}

void App::emit_transcription_status(const std::string& text) { emit("transcription:status", text); }

// Makes a mono 16 kHz copy of the song in the temp folder and returns the guard that holds its
// path. The caller has to keep that guard until the upload is over.
Result<TempFileGuard> App::compress_for_transcription(const Ctx& ctx, const fs::path& source) {
  emit_transcription_status("Prepping your track...");
  bool opus = use_opus_uploads();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
  // Copies a killed editor left behind: a copy is read whole as soon as it is made, so one
  // an hour old serves no transcription still running.
  render::remove_stale_files(platform::temp_dir(), render::is_upload_copy_name);
  // The nanosecond stamp keeps copies of the same song apart: song.mp3 gives
  // song_fasttranscribe_<nanos>.flac, or .ogg with Opus. Leftovers are recognised by name above,
  // so a change to this pattern may need one in is_upload_copy_name too.
  fs::path out = platform::temp_dir() / (source.stem().string() + "_fasttranscribe_" + std::to_string(nanos) +
                                         (opus ? ".ogg" : ".flac"));
  // Takes the first audio stream alone; -vn keeps embedded cover art from being treated as video.
  std::vector<std::string> args{"-i", proc::tool_file_arg(source), "-map", "0:a:0", "-vn", "-ac", "1", "-ar", "16000"};
  if (opus) args.insert(args.end(), {"-c:a", "libopus", "-b:a", "32k"});
  else args.insert(args.end(), {"-sample_fmt", "s16", "-c:a", "flac", "-compression_level", "8"});
  args.insert(args.end(), {"-y", proc::tool_file_arg(out)});
  // Takes the path before ffmpeg runs, so the error returns below pass through the guard too, even
  // when the output is only partly written.
  TempFileGuard guard(out);
  // A null ctx is accepted and runs under the background context, which is why ctx is tested
  // before done() is called.
  auto r = tools.run_with_fallback(ctx ? ctx : Context::background(), "ffmpeg", args);
  // A cancelled call is the user's choice, not a failure of the song: its own error, unchanged.
  if (ctx && ctx->done()) return fail(*ctx->err());
  if (!r.ok()) {
    write_log(format("[transcription] preprocessing failed input=%s error=%v", {source.string(), *r.error}));
    return fail(format("error preprocessing audio for transcription: %v\nFFmpeg output: %s", {*r.error, r.err_text}));
  }
  write_log(format("[transcription] preprocessing complete input=%s output=%s", {source.string(), out.string()}));
  return guard;
}

namespace {

// In bytes: 15 * 1024 * 1024. The comparison is strict, so a file of exactly this size is uploaded
// as it is.
constexpr uint64_t kCompressAbove = 15728640;

// Picks one sentence for a failed job, and the order of the checks decides which. Song limits,
// account refusals and a rejected key come first, even if the call was cancelled meanwhile. A
// cancelled call then gives an empty text, which tells the caller to return the context's own
// error. The connection is blamed only when nothing else matched.
std::string map_job_error(const Ctx& ctx, const Error& e) {
  if (cloud::is_song_limit_refusal(e)) return song_too_long_text(e);
  if (const auto* b = e.find<cloud::BackendError>(); b && (b->code == "INSUFFICIENT_CREDITS" || b->code == "DAILY_SONG_LIMIT")) {
    // A fallback message counts as blank. The daily limit then shares the general sentence below,
    // which INSUFFICIENT_CREDITS gets whatever its message says.
    std::string_view m = b->message_is_fallback ? std::string_view() : trim(b->message);
    if (b->code == "DAILY_SONG_LIMIT" && !m.empty()) return std::string(m) + " Upgrade for more songs.";
    return "Your Tessaro account cannot cover transcription for this track.";
  }
  if (cloud::is_auth_error(e)) return "Tessaro rejected the API key. Check your account settings.";
  if (ctx && ctx->done()) return "";
  // From here on, an answer that came is not blamed on the connection: a job the service
  // failed or sent to review, an error status and an unreadable answer each say what happened.
  if (const auto* b = e.find<cloud::BackendError>()) {
    // Status 0: the job's own failure, as its status answer told it.
    if (b->status_code == 0 && !trim(b->message).empty() && b->message != "transcription failed") {
      return std::string(trim(b->message));
    }
    if (b->status_code == 0) return "Tessaro could not transcribe this track.";
    if (b->status_code >= 500) {
      return format("Tessaro did not return a completed transcript: the service failed (HTTP %d). Try again later.",
                    {b->status_code});
    }
    // A status other than 0 and below 500 gets this far. Without a message of its own the error
    // falls through to the text checks below.
    if (!b->message_is_fallback && !trim(b->message).empty()) return std::string(trim(b->message));
  }
  if (auto status = cloud::status_code_of(e); status && *status >= 500) {
    return format("Tessaro did not return a completed transcript: the service failed (HTTP %d). Try again later.", {*status});
  }
  const std::string text = e.text();
  // The upload's own answer carries its status only in its text: "audio upload failed (HTTP 503)".
  if (auto at = text.find("(HTTP 5"); at != std::string::npos && at + 10 <= text.size() && text[at + 9] == ')') {
    // at is the position of the opening bracket. In "(HTTP 503)" the digits start at at + 6 and
    // the closing bracket is at + 9, so the length test has to come before that index is read, and
    // substr(at + 6, 3) gives "503".
    return format("Tessaro did not return a completed transcript: the service failed (HTTP %s). Try again later.",
                  {text.substr(at + 6, 3)});
  }
  // Drops whatever wrapping stands before the phrase: "job: transcription stalled: no news"
  // becomes "transcription stalled: no news".
  if (auto at = text.find("transcription stalled: "); at != std::string::npos) return text.substr(at);
  if (text.find("error parsing ") != std::string::npos && text.find(" response: ") != std::string::npos) {
    return "Tessaro did not return a completed transcript: its answer could not be read. Try again later.";
  }
  return "Tessaro did not return a completed transcript. Check your connection and try again.";
}

// Reduces the answer to the single state the interface gets. An empty reason means no refusal, and
// the session flag decides. "not-eligible" is narrowed where the flags allow it, with the empty
// free pool winning over the fair-use cap when both hold; any other reason passes through
// unchanged.
std::string availability_state(const cloud::AvailabilityAnswer& a) {
  if (a.reason.empty()) return a.availability.editor_sessions ? "available" : "session-unavailable";
  if (a.reason == "not-eligible" && a.availability.free_pool_empty) return "free-pool-empty";
  if (a.reason == "not-eligible" && a.availability.plan_allowed && a.availability.fair_use_cap_hit) return "cap-reached";
  return a.reason;
}

}  // namespace

// Checks the key, the file and the length before compressing, and compresses before the cloud job,
// so a refusal comes before the costly steps. Once the job succeeds, the transcript is returned
// even when no instrumental session can be opened, and instrumental_state says why. Only a
// cancellation noticed after the availability check still discards it.
Result<TessaroEditorTranscript> App::TranscribeWithTessaro(const Ctx& ctx, std::string input_path, std::string api_key,
                                                          std::string base_url, int song_limit_minutes) {
  if (trim(api_key).empty()) return fail("Generate a Tessaro API key in your account settings.");
  auto info = stat_path(input_path);
  if (!info || !info->regular || info->size == 0) return fail("The original audio file could not be read.");
  base_url = cloud::trim_trailing_slashes(base_url);

  const double duration = render_duration(tools, input_path);
  if (auto r = check_editor_song_length(ctx, api_key, base_url, song_limit_minutes, duration); !r)
    return fail(r.error());
  // The transcription takes far longer than the song's decode: the first export will find
  // the song decoded. A song too long for its decode to be kept is left to the export.
  if (duration > 0 && duration <= render::kMaxCachedSeconds)
    if (auto ffmpeg = tools.resolve("ffmpeg")) decode_ahead_.start(editor_ffmpeg(*ffmpeg), input_path);

  const bool too_large = info->size > kCompressAbove;
  // Declared outside the branch so that the copy's guard outlives the upload; inside it, the guard
  // would end before the job reads the file.
  TempFileGuard compressed;
  fs::path upload_path = input_path;
  if (too_large) {
    auto c = compress_for_transcription(ctx, input_path);
    if (!c) return fail(c.error());
    compressed = std::move(*c);
    upload_path = compressed.path();
  }

  // Drawn before the job, though used only for the session id at the end: a failing random source
  // then ends the call before a transcription has been spent.
  auto random = random_bytes(16);
  if (!random) return fail("Could not create the editor session.");

  Ctx job_ctx = cloud::with_desktop_transcription(cloud::with_max_song_minutes(ctx, song_limit_minutes));
  cloud::TranscribeOptions opts;
  opts.language_code = "en";
  opts.progress = [this](const std::string& phase) {
    emit_transcription_status(phase == "queued" ? "Waiting for Tessaro transcription capacity\u2026"
                                                : "Transcribing with Tessaro\u2026");
  };
  auto job = cloud::transcribe_audio_with_tessaro_backend_progress(job_ctx, upload_path, api_key, base_url, opts);
  if (!job) {
    std::string text = map_job_error(ctx, job.error());
    // Only the cancelled branch of map_job_error returns an empty text, and that branch requires a
    // non-null ctx, so ctx can be dereferenced here.
    if (text.empty()) return fail(*ctx->err());
    return fail(text);
  }

  TessaroEditorTranscript t;
  std::set<std::pair<double, double>> word_set;
  for (const auto& w : job->words) {
    effects::Word word = effects::from_core(w);
    // Words go out with no effect chosen, whatever the conversion filled in.
    word.action.clear();
    t.words.push_back(std::move(word));
    // The session gets only spans with a start of at least zero and a positive length, and equal
    // spans merge in the set. Words left out here still appear in the transcript.
    if (w.start >= 0 && w.start < w.end) word_set.emplace(w.start, w.end);
  }
  t.text = job->text;
  // Stands when the job brought back no upload id or hash, since the early return below then
  // leaves it in place.
  t.instrumental_state = "stale-upload";
  // What was uploaded is the reduced mono copy and not the source, so no session is opened on it.
  if (too_large) {
    t.instrumental_state = "source-too-large";
    return t;
  }
  if (job->upload_id.empty() || job->upload_hash.empty()) return t;

  auto availability = cloud::check_instrumental_availability(ctx, base_url, api_key);
  std::string state = availability_state(availability);
  // Checked before the session is opened, so a call cancelled during the availability request
  // leaves no session behind.
  if (ctx && ctx->done()) return fail(*ctx->err());

  auto session = std::make_shared<EditorInstrumentalSession>(hex_encode(*random), input_path, job->upload_id,
                                                             job->upload_hash, api_key, base_url, std::move(word_set),
                                                             state == "available");
  // Read before the std::move below, after which session may be null.
  t.session_id = session->id;
  t.instrumental_state = state;
  open_editor_instrumental_session(std::move(session));
  return t;
}

}  // namespace tessaro::app
