/*
 * Takes one audio file from source to edited MP3 and reports each step to the sink. Checks that
 * need no transcription come first, then the transcript's words are matched against the word list,
 * optionally replaced by the AI review's choice, and rendered with the chosen effect. A dry run
 * stops before rendering but still reports the flagged words. Failures travel up as a Failure and
 * become one "error" event; a failed review or missing instrumental pieces only degrade the
 * result.
 */
#include "cli/clean_file.h"

#include <algorithm>
#include <set>

#include "ai/analyze.h"
#include "base/crypto.h"
#include "cloud/instrumental.h"
#include "render/instrumental_render.h"
#include "base/file.h"
#include "base/files.h"
#include "base/standard_log.h"
#include "base/text.h"
#include "cloud/backend_error.h"
#include "cloud/song_limits.h"
#include "cloud/transcription.h"
#include "cli/song_decode_ahead.h"
#include "metadata/id3_render.h"
#include "render/effect_sounds.h"
#include "render/output_files.h"
#include "render/render_edit.h"

namespace tessaro::cli {

namespace fs = std::filesystem;

namespace {

// How long one AI review may take, as in the editor.
constexpr auto kReviewTimeout = std::chrono::seconds(120);
// The piece requests' own bound and poll delay, as in the editor.
constexpr auto kPieceRequestTimeout = std::chrono::seconds(120);
constexpr auto kPiecePollDelay = std::chrono::seconds(2);

// A folder for one file's pieces, removed with everything in it.
struct PieceDir {
  // Stays empty when the folder could not be created; prepare_pieces then gives up with
  // "preparation_failed".
  fs::path path;
  PieceDir() {
    std::string tmpl = (fs::temp_directory_path() / "tessaro-pieces-XXXXXXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs a mutable buffer.
    if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~PieceDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  // A copy would remove the folder while the other object still uses it.
  PieceDir(const PieceDir&) = delete;
  PieceDir& operator=(const PieceDir&) = delete;
};

// A failure of one file: where it happened and what the service said.
struct Failure {
  std::string stage;
  std::string error;
  std::string reason;
  // Both backend fields stay empty unless a BackendError is found within the error.
  std::string backend_code;
  std::string backend_error;
};

// Starts from the step that failed and refines it. A BackendError can rename the stage:
// INSUFFICIENT_CREDITS during "transcribing" is reported as "billing". Other codes keep the step's
// name.
Failure failure_of(const Ctx& ctx, std::string stage, const Error& e) {
  Failure f{std::move(stage), e.text(), "", "", ""};
  if (const auto* b = e.find<cloud::BackendError>()) {
    f.backend_code = b->code;
    f.backend_error = b->backend_error;
    if (cloud::is_song_limit_refusal(e)) f.stage = "song_too_long";
    else if (b->code == "INSUFFICIENT_CREDITS" || b->code == "DAILY_SONG_LIMIT") f.stage = "billing";
  }
  // Cancellation takes precedence over a timeout, and its fixed text replaces whatever error the
  // interrupted step returned. The stage and backend fields are kept.
  if (ctx->done()) {
    f.reason = "cancelled";
    f.error = "stopped before finishing";
  } else if (e.is<DeadlineMark>() || e.text().starts_with("transcription stalled")) {
    f.reason = "timeout";
  }
  return f;
}

// The state of one file's run, used once. It holds the setup by reference, so the setup must
// outlive it.
class FileRun {
 public:
  FileRun(const Ctx& ctx, const BatchSetup& setup, const FileJob& job) : ctx_(ctx), setup_(setup), job_(job) {}

  // Emits "start" first and closes with exactly one of "done", from clean, or "error", from here.
  bool run(int* muted) {
    emit(event("start"));
    auto r = clean(muted);
    if (r) return true;
    BatchProgress p = event("error");
    p.stage = r.error().stage;
    p.error = r.error().error;
    p.reason = r.error().reason;
    p.backend_code = r.error().backend_code;
    p.backend_error = r.error().backend_error;
    emit(p);
    return false;
  }

 private:
  std::expected<void, Failure> clean(int* muted) {
    const auto& opts = setup_.options;
    auto info = stat_path(job_.path);
    if (!info || !info->regular) return fail_at("reading", Error("not a readable file: " + job_.path));
    // An empty suffix beside the source names an MP3 source itself; the source is never
    // written over. Checked before anything is uploaded or charged.
    if (!opts.dry_run) {
      fs::path out = batch_output_path(job_.path, opts.output_dir, opts.output_suffix);
      auto src_id = file_id(job_.path);
      auto out_id = file_id(out);
      // Ids are compared instead of path spellings, so two names for the same file are caught. If
      // either id cannot be had, for instance because the output does not exist yet, the check
      // passes.
      if (src_id && out_id && *src_id == *out_id)
        return fail_at("output", Error("the output would replace the source file " + out.string() +
                                       "; give --output-dir or a different --output-suffix"));
      // A name the file system cannot hold would otherwise be found only after the paid
      // transcription.
      if (auto r = render::check_output_name(out); !r) return fail_at("output", r.error());
    }
    auto duration = cloud::probe_audio_duration(setup_.tools, job_.path);
    if (!duration) return fail_at("reading", Error("not an audio file: " + job_.path, duration.error()));

    // The desktop marking applies to the limit lookup and the transcription; later steps use the
    // plain ctx_.
    Ctx c = setup_.env.desktop ? cloud::with_desktop_transcription(ctx_) : ctx_;
    // The length is checked against the limit before transcription, so a song over it is refused
    // without starting one.
    int limit = cloud::resolve_max_song_minutes(c, setup_.env.base_url, setup_.env.api_key);
    if (auto r = cloud::check_song_length(limit, *duration); !r) return fail_at("song_too_long", r.error());

    // The song decodes while it is transcribed, as in the editor, so its render starts at once.
    if (!opts.dry_run)
      if (auto ffmpeg = setup_.tools.resolve("ffmpeg"))
        ahead_ = std::make_unique<SongDecodeAhead>(ctx_, *ffmpeg, job_.path);
    progress("transcribing");
    cloud::TranscribeOptions t;
    t.language_code = opts.language;
    t.tools = setup_.tools;
    t.progress = [this](const std::string& phase) { progress(phase); };
    auto job = cloud::transcribe_audio_with_tessaro_backend_progress(c, job_.path, setup_.env.api_key,
                                                                      setup_.env.base_url, t);
    if (!job) return fail_at("transcribing", job.error());

    std::vector<std::string> texts;
    // One text per word, in order, so the indexes match returns are also indexes into job->words.
    for (const auto& w : job->words) texts.push_back(w.word);
    auto matched = setup_.words.match(texts);

    // The words to edit, with the AI's reason when it reviewed them.
    std::vector<std::pair<size_t, std::string>> flagged;
    // These entries, with empty reasons, stand when the review is off or fails.
    for (size_t i : matched) flagged.emplace_back(i, "");
    std::string ai_status = "disabled", ai_error;
    if (opts.ai_review) {
      progress("reviewing");
      auto reviewed = review(job->words, matched);
      if (reviewed) {
        ai_status = "completed";
        // The review replaces the word list's matches and does not add to them: a matched word
        // outside every range is left alone, and an empty answer leaves nothing to edit.
        flagged = std::move(*reviewed);
      } else {
        // Only cancellation of the whole run ends the file here. A review that hits its own 120
        // seconds leaves ctx_ running, so the file goes on with the word list's matches.
        if (ctx_->done()) return fail_at("reviewing", reviewed.error());
        ai_status = "fallback";
        ai_error = reviewed.error().text();
        standard_log(format("[ai] review failed for %s: %s", {job_.path, ai_error}));
      }
    }

    BatchProgress done = event("done");
    done.duration_sec = *duration;
    done.ai_status = ai_status;
    done.ai_error = ai_error;
    std::vector<effects::ReducedWord> edits;
    for (const auto& [i, reason] : flagged) {
      const auto& w = job->words[i];
      done.flagged_words.push_back(BatchFlaggedWord{w.word, w.start, w.end, w.confidence, opts.effect, reason});
      edits.push_back(effects::ReducedWord{w.start, w.end, opts.effect});
    }
    if (!opts.dry_run) {
      auto out = render(edits, job->upload_id, *duration);
      if (!out) return std::unexpected(out.error());
      done.output = out->string();
      // The render skips a word it cannot place (its end not after its start): only the
      // words it edited count, and the skipped ones are said on the log.
      int edited = 0;
      // Five flagged words, one of which ends where it starts, give edited = 4 and dropped = 1;
      // done.flagged_words still lists all five.
      for (const auto& e : edits) {
        effects::Window w;
        if (effects::window_for_word(e.action, e.start, e.end, w)) ++edited;
      }
      if (const size_t dropped = edits.size() - static_cast<size_t>(edited); dropped > 0)
        standard_log(format("[render] %s: %d flagged word(s) left unedited: no time span (end not after start)",
                            {job_.path, dropped}));
      done.words_muted = edited;
      *muted = done.words_muted;
    }
    // Sent after the render has succeeded, so the event never names an output that failed. On a
    // dry run the output is left unset.
    emit(done);
    return {};
  }

  // The AI's ranges as word indexes with their reasons; a word in several ranges keeps
  // every distinct reason.
  Result<std::vector<std::pair<size_t, std::string>>> review(const std::vector<effects::CoreWord>& words,
                                                             const std::vector<size_t>& matched) {
    ai::ReviewRequest req;
    // The position is sent as the word's index, so the ranges that come back can be applied to
    // words directly.
    for (size_t i = 0; i < words.size(); ++i)
      req.words.push_back(ai::TranscriptWord{static_cast<long long>(i), words[i].word, words[i].start, words[i].end});
    for (size_t i : matched) req.candidates.push_back(static_cast<long long>(i));
    req.server_url = setup_.env.ai_base_url;
    req.model = setup_.env.ai_model;
    req.policy = setup_.env.ai_instructions;
    req.api_key = setup_.env.ai_api_key;
    // Derived from ctx_, so cancelling the run ends the review as well as the timeout does.
    Ctx review_ctx = Context::with_timeout(ctx_, kReviewTimeout);
    auto result = ai::analyze(review_ctx, std::nullopt, req);
    if (!result) return fail(result.error());
    // The ordered map yields the words in transcript order and each one once, even where ranges
    // overlap.
    std::map<size_t, std::string> reasons;
    for (const auto& r : result->ranges) {
      // The end is inclusive and both ends are clamped: with ten words, a range from -2 to 50
      // covers 0 to 9. A range whose start is after its end adds nothing.
      for (long long i = std::max(0LL, r.start_index); i <= r.end_index && i < static_cast<long long>(words.size()); ++i) {
        auto& have = reasons[static_cast<size_t>(i)];
        if (have.empty()) have = r.reason;
        else if (have != r.reason) have += "; " + r.reason;
      }
    }
    return std::vector<std::pair<size_t, std::string>>(reasons.begin(), reasons.end());
  }

  // The pieces for the "instrumental" words; the reason is empty when every one was served.
  cloud::PreparedInstrumental prepare_pieces(const std::vector<effects::ReducedWord>& edits,
                                             const std::string& upload_id, const fs::path& dir) {
    // Trouble in here is never an error of the file: the early returns carry no pieces, only a
    // reason, and the render then mutes the words instead.
    cloud::PreparedInstrumental none;
    if (upload_id.empty()) {
      none.reason = "upload_unavailable";
      return none;
    }
    if (dir.empty()) {
      none.reason = "preparation_failed";
      return none;
    }
    auto id = random_bytes(16);
    if (!id) {
      none.reason = "preparation_failed";
      return none;
    }
    progress("preparing_instrumental");
    cloud::RemoteInstrumentalOptions o;
    // Sixteen random bytes become 32 hex digits, a new session for each file.
    o.session_id = hex_encode(*id);
    o.words = edits;
    o.dir = dir;
    o.poll_delay = kPiecePollDelay;
    // One fixed point in time for the whole preparation, while kPieceRequestTimeout bounds a
    // single request.
    o.wait_until = cloud::httpretry::now() + cloud::kInstrumentalRenderBound;
    const auto& env = setup_.env;
    const std::string path = job_.path;
    // env refers into setup_, which outlives the call; the id and path are copied into the
    // callback.
    o.refresh_upload = [&env, upload_id, path](const Ctx& c) {
      return cloud::refresh_instrumental_upload(c, env.base_url, env.api_key, upload_id, path);
    };
    o.progress = {[this](const std::string& stage, int current, int total) {
      // Other stages are not passed on; these two are both shown as "preparing_instrumental" with
      // their own counts.
      if (stage == "instrumental_waiting" || stage == "instrumental_download")
        progress("preparing_instrumental", current, total);
    }};
    return cloud::prepare_editor_instrumental(ctx_, {kPieceRequestTimeout, false}, env.base_url, env.api_key,
                                              upload_id, o);
  }

  std::expected<fs::path, Failure> render(const std::vector<effects::ReducedWord>& edits, const std::string& upload_id,
                                          double seconds) {
    const auto& opts = setup_.options;
    fs::path out = batch_output_path(job_.path, opts.output_dir, opts.output_suffix);
    if (!opts.output_dir.empty())
      if (auto r = make_dirs(opts.output_dir, 0755); !r) return fail_at("rendering", r.error());

    render::RenderRequest req;
    req.source = job_.path;
    req.destination = out;
    req.format = "mp3";
    req.words = edits;
    req.source_seconds = seconds;
    // The sound is needed only when a word will be scratched, so a song without edits cannot fail
    // for lack of it.
    if (opts.effect == effects::action::kScratch && !edits.empty()) {
      auto sound = render::ensure_scratch_asset();
      if (!sound) return fail_at("rendering", sound.error());
      req.sound = *sound;
    }
    auto ffmpeg = setup_.tools.resolve("ffmpeg");
    if (!ffmpeg) return fail_at("rendering", ffmpeg.error());
    auto reporter = metadata::TagReporter::core();
    // Read from the source before rendering and put back by the restore_tags hook below, which
    // captures them by reference and so must not outlive this function.
    auto tags = metadata::preserve_id3_metadata(job_.path, "mp3", reporter);
    req.tags_replaced = tags && !tags->empty();
    if (ahead_) req.predecoded = ahead_->take();

    render::RenderHooks hooks;
    hooks.planner = render::EffectPlanner::core();
    // No percentage equals -1, so the first report is sent even when it is 0.
    int last = -1;
    hooks.on_rendering = [this, &last](std::optional<double> f) {
      int percent = f ? static_cast<int>(*f * 100) : 0;
      // Fractions 0.421 and 0.428 both truncate to 42, and only the first is reported.
      if (percent == last) return;
      last = percent;
      progress("rendering", percent, 100);
    };
    hooks.on_finishing = [this] { progress("finishing"); };
    hooks.restore_tags = [&](const fs::path& file) { metadata::restore_id3_metadata(file, "mp3", tags, reporter); };
    hooks.log = [](std::string_view l) { standard_log(l); };
    render::FfmpegTool tool{*ffmpeg, [](const std::optional<Error>&, const std::string&) -> std::optional<fs::path> {
                              return std::nullopt;
                            }};
    // With no words to edit, even the instrumental effect takes this plain path: an output is
    // still written and no pieces are requested.
    if (opts.effect != effects::action::kInstrumental || edits.empty()) {
      if (auto r = render::render_edit(ctx_, tool, req, hooks); !r) return fail_at("rendering", r.error());
      return out;
    }
    // Must live until the render below returns, since the pieces are prepared in this folder and
    // its destructor deletes them.
    PieceDir dir;
    auto prepared = prepare_pieces(edits, upload_id, dir.path);
    // prepare_pieces reports cancellation, like any trouble, only as a reason, so without this
    // check a cancelled run would go on to the muting fallback.
    if (ctx_->done()) return fail_at("preparing_instrumental", *ctx_->err());
    render::PiecesRenderLogs logs{[](std::string_view l) { standard_log(l); }, [](std::string_view l) { standard_log(l); }};
    auto rendered = render::render_audio_with_pieces_using(ctx_, tool, std::move(req), prepared.pieces, hooks, logs);
    if (!rendered) return fail_at("rendering", rendered.error());
    if (rendered->fallback_words > 0) {
      // The words no piece could serve were muted instead; the editor shows how many and why.
      BatchProgress p = event("instrumental_fallback");
      p.file.clear();
      p.count = rendered->fallback_words;
      // The reason can be empty although words fell back, when preparation reported no trouble but
      // the render could not use a piece.
      p.reason = prepared.reason.empty() ? "piece_unavailable" : prepared.reason;
      emit(p);
    }
    return out;
  }

  // Every failure in clean and render passes through here, so the state of ctx_ at that moment
  // decides whether it is reported as cancelled.
  std::unexpected<Failure> fail_at(const std::string& stage, const Error& e) {
    return std::unexpected(failure_of(ctx_, stage, e));
  }

  BatchProgress event(const char* name) const {
    BatchProgress p;
    p.event = name;
    p.index = job_.index;
    p.total = job_.total;
    p.file = job_.path;
    return p;
  }

  // With current given, total counts the step's own units, such as 42 of 100 while rendering.
  // Without it, total stays the number of files set by event.
  void progress(const std::string& stage, std::optional<int> current = std::nullopt, int total = 0) {
    BatchProgress p = event("progress");
    p.file.clear();
    p.stage = stage;
    p.current = current;
    if (current) p.total = total;
    emit(p);
  }

  void emit(const BatchProgress& p) { setup_.sink->emit(p); }

  Ctx ctx_;
  const BatchSetup& setup_;
  FileJob job_;
  // Null on a dry run or when ffmpeg could not be resolved. That failure is not reported at that
  // point; render resolves ffmpeg again and fails there.
  std::unique_ptr<SongDecodeAhead> ahead_;
};

}  // namespace

bool clean_file(const Ctx& ctx, const BatchSetup& setup, const FileJob& job, int* muted) {
  *muted = 0;
  // muted must not be null. It stays 0 on failure and on a dry run, so the caller can add it up
  // unconditionally.
  return FileRun(ctx, setup, job).run(muted);
}

}  // namespace tessaro::cli
