// RenderEditorInstrumental: the session's checks, the piece request for the words that have
// no piece yet, and the render with the pieces on the engine.
#include "app/instrumental_render.h"

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "app/app.h"
#include "app/custom_sounds.h"
#include "app/editor_log.h"
#include "app/editor_render.h"
#include "base/text.h"
#include "cloud/instrumental.h"
#include "cloud/transcription.h"
#include "metadata/id3_render.h"
#include "render/effect_sounds.h"
#include "render/instrumental_render.h"

namespace tessaro::app {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Covers the cloud phase and the encode together. The clock starts once the session lock is held,
// so waiting behind another render uses none of it.
constexpr auto kRenderBound = cloud::kInstrumentalRenderBound;
constexpr auto kPieceRequestTimeout = std::chrono::seconds(120);
constexpr auto kPollDelay = std::chrono::seconds(2);

const char* kNoSession = "Open a Tessaro transcript for this track to use Instrumental.";
const char* kSourceChanged = "The original audio changed. Reopen the track before rendering Instrumental.";

// Hashes the file anew and compares it with the hash the session holds. A file that cannot be read
// gives the same error as one that changed.
Result<> check_source(const EditorInstrumentalSession& s) {
  auto hash = cloud::file_hash(s.path);
  if (!hash || *hash != s.hash) return fail(kSourceChanged);
  return {};
}

// One piece must cover the whole word: a core of 10.0 to 12.5 serves a word at 10.2 to 10.6 but
// not one at 12.4 to 12.7, even if the next piece holds the rest. A piece whose file has gone from
// disk does not count.
bool has_piece(const EditorInstrumentalSession& s, double start, double end) {
  for (const auto& p : s.pieces)
    if (p.core_start <= start && p.core_end >= end && path_exists(p.file)) return true;
  return false;
}

// The session's piece folder, made on first need.
Result<> ensure_piece_dir(EditorInstrumentalSession& s) {
  if (!s.dir.empty()) return {};
  // mkdtemp overwrites the X's in place, so the template must be a mutable string. After a failure
  // dir stays empty and the next render tries again.
  std::string tmpl = (fs::temp_directory_path() / "tessaro-editor-pieces-XXXXXXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return fail("could not create the piece folder");
  s.dir = tmpl;
  return {};
}

// A scratch word counts only when its times give a window; without one, the render is given no
// replacement sound.
bool scratch_in_use(const std::vector<effects::Word>& words) {
  for (const auto& w : words) {
    effects::Window win;
    if (w.action == effects::action::kScratch && effects::window_for_word(w.action, w.start, w.end, win)) return true;
  }
  return false;
}

}  // namespace

void to_json(json& j, const EditorInstrumentalResult& r) {
  json list = json::array();
  for (const auto& w : r.fallback_list) list.push_back({{"word", w.word}, {"start", w.start}, {"end", w.end}});
  j = json{{"fallbackWords", r.fallback_words}, {"reason", r.reason}, {"fallbackList", std::move(list)}};
}

// Only the waiting stage has a fraction: 3 of 12 words gives 0.25, and a total of 0 leaves it
// unset instead of dividing by zero. An unknown stage gives an empty message.
InstrumentalStageText instrumental_stage_text(const std::string& stage, int current, int total) {
  if (stage == "instrumental_request") return {"Requesting vocal removal\u2026", std::nullopt};
  if (stage == "instrumental_waiting")
    return {format("Removing vocals: %d of %d words ready", {current, total}),
            total > 0 ? std::optional<double>(static_cast<double>(current) / total) : std::nullopt};
  if (stage == "instrumental_download") return {format("Downloading piece %d of %d", {current, total}), std::nullopt};
  return {"", std::nullopt};
}

Result<EditorInstrumentalResult> App::RenderEditorInstrumental(const Ctx& ctx, std::string session_id,
                                                               std::string source, std::string output,
                                                               std::vector<effects::Word> words, std::string out_format,
                                                               std::string sound_id, double volume) {
  auto session = current_instrumental_session();
  if (!session || session->id != session_id || session->path != source || !session->allowed) return fail(kNoSession);

  // One render at a time per session. close() also takes this mutex before deleting the piece
  // folder, so the pieces stay on disk until the render returns.
  std::lock_guard lock(session->mu);
  const Ctx render_ctx = Context::with_timeout(ctx ? ctx : Context::background(), kRenderBound);
  // Closing the session ends the cloud phase at once; the encode, once started, runs to its end.
  int hook = session->ctx->on_done([render_ctx] { render_ctx->cancel(); });
  // Takes the hook off on every early return. It refers to the id instead of copying it, so
  // setting hook to -1 further down turns it off.
  struct Unhook {
    const Ctx& c;
    int& id;
    ~Unhook() {
      if (id >= 0) c->remove_on_done(id);
    }
  } unhook{session->ctx, hook};
  // The session may have been closed while this call waited for the mutex. A piece folder made
  // after that could be left with no close() to delete it.
  if (session->ctx->done()) return fail(*session->ctx->err());
  if (auto r = check_source(*session); !r) return fail(r.error());

  // The output, FFmpeg and the sound, checked before anything is asked of the service.
  if (output.empty()) return fail("Choose an output filename before rendering Instrumental.");
  auto same = export_matches_source(source, output);
  if (!same) return fail(same.error());
  if (*same) return fail("Choose a different filename or folder to keep the original audio.");
  auto ffmpeg = tools.resolve("ffmpeg");
  if (!ffmpeg) return fail(ffmpeg.error());
  fs::path sound;
  double sound_volume = 1;
  const bool scratch = scratch_in_use(words);
  if (!sound_id.empty() && scratch) {
    // NaN compares false with both limits, so it needs its own test. The volume is checked only
    // when a sound is named and a scratch word needs it.
    if (!std::isfinite(volume) || volume < 0 || volume > 1) return fail("Sound volume must be between 0 and 1.");
    auto path = custom_sound_path(sound_id);
    if (!path) return fail(path.error());
    if (!path_exists(*path)) return fail("Replacement sound is missing. Import it again.");
    sound = *path;
    sound_volume = volume;
  }

  std::vector<effects::ReducedWord> render_words;
  std::vector<effects::ReducedWord> requests;
  std::set<std::pair<double, double>> asked;
  std::vector<size_t> muted;  // words whose times the session never transcribed: muted, never asked for
  for (size_t at = 0; at < words.size(); ++at) {
    const auto& w = words[at];
    effects::ReducedWord r{w.start, w.end, w.action};
    if (w.action == effects::action::kInstrumental) {
      const std::pair<double, double> key{w.start, w.end};
      // The lookup is by exact doubles, so the times must come back just as the session holds
      // them; a word moved by 0.01 s is muted.
      if (!session->words.count(key)) {
        r.action = effects::action::kMute;
        muted.push_back(at);
      } else if (asked.insert(key).second && !has_piece(*session, w.start, w.end)) {
        // Two words with the same times lead to one request at most, while both still go to the
        // renderer.
        requests.push_back(r);
      }
    }
    render_words.push_back(std::move(r));
  }

  std::string reason;
  if (!requests.empty()) {
    if (auto d = ensure_piece_dir(*session); !d) {
      // Not fatal: the render goes on with the pieces already held, and the reason travels back in
      // the result.
      reason = "preparation_failed";
    } else {
      cloud::RemoteInstrumentalOptions o;
      o.session_id = session->id;
      o.words = requests;
      o.dir = session->dir;
      o.poll_delay = kPollDelay;
      o.refresh_upload = [session](const Ctx& c) {
        return cloud::refresh_instrumental_upload(c, session->base_url, session->api_key, session->upload_id,
                                                  session->path);
      };
      o.progress = {[this](const std::string& stage, int current, int total) {
        emit_instrumental_progress(stage, current, total);
      }};
      auto got = cloud::prepare_editor_instrumental(render_ctx, {kPieceRequestTimeout, false}, session->base_url,
                                                    session->api_key, session->upload_id, o);
      // Pieces that arrived are kept even when a reason came with them. They stay in the session,
      // so a later render asks only for words still uncovered.
      for (auto& p : got.pieces) session->pieces.push_back(std::move(p));
      reason = got.reason;
    }
  }
  // Closing the session cancels render_ctx too, so the session is asked first and its own error is
  // the one returned.
  if (session->ctx->done()) return fail(*session->ctx->err());
  if (render_ctx->done()) return fail(*render_ctx->err());
  // From here a close no longer cancels this render but waits on the mutex until it ends. Clearing
  // the id keeps Unhook from removing the hook a second time.
  session->ctx->remove_on_done(hook);
  hook = -1;
  // The request can take long enough for the file to change, and the new pieces would then belong
  // to other audio. Without requests the first check still stands.
  if (!requests.empty())
    if (auto r = check_source(*session); !r) return fail(r.error());

  render::RenderRequest req;
  req.source = source;
  req.destination = output;
  req.format = out_format;
  req.words = std::move(render_words);
  if (scratch) {
    // An empty path here means that no sound id was given, so the scratch asset is used at the
    // request's default volume.
    if (!sound.empty()) {
      req.sound = sound;
      req.sound_volume = sound_volume;
    } else {
      auto located = render::resolve_scratch_asset();
      if (!located) return fail(errorf("render edited audio: scratch asset: %w", {located.error()}));
      req.sound = *located;
    }
  }
  auto reporter = metadata::TagReporter::editor();
  auto tags = metadata::preserve_id3_metadata(source, out_format, reporter);
  req.tags_replaced = tags && !tags->empty();
  render::RenderHooks hooks;
  hooks.planner = render::EffectPlanner::editor(
      write_log, [this] { emit_progress("analyzing", "Analyzing audio levels\u2026", std::nullopt); });
  hooks.on_rendering = [this](std::optional<double> f) { emit_progress("rendering", "Rendering audio\u2026", f); };
  hooks.on_finishing = [this] { emit_finishing(); };
  hooks.print = [](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
  };
  hooks.restore_tags = [&](const fs::path& out) { metadata::restore_id3_metadata(out, out_format, tags, reporter); };
  hooks.log = [](std::string_view l) { write_log(l); };
  decode_ahead_.stop();  // it would only compete with this render's own decode
  auto rendered = render::render_audio_with_pieces_using(render_ctx, editor_ffmpeg(*ffmpeg), std::move(req),
                                                         session->pieces, hooks);
  if (!rendered) return fail(errorf("render edited audio: %w", {rendered.error()}));
  // render_words holds the words in the order sent, so both lists index `words`.
  std::vector<size_t> fell = muted;
  fell.insert(fell.end(), rendered->fallback_at.begin(), rendered->fallback_at.end());
  std::sort(fell.begin(), fell.end());
  // Words muted up front were sent as plain mutes, so the renderer does not know they were asked
  // to be instrumental and they are added here. With muted {1, 4} and a renderer fallback at 2,
  // the list names words 1, 2 and 4.
  EditorInstrumentalResult result{rendered->fallback_words + static_cast<int>(muted.size()), reason, {}};
  for (size_t at : fell) result.fallback_list.push_back({words[at].word, words[at].start, words[at].end});
  return result;
}

void App::emit_instrumental_progress(const std::string& stage, int current, int total) {
  auto text = instrumental_stage_text(stage, current, total);
  emit_progress(stage, text.message, text.fraction, current, total);
}

}  // namespace tessaro::app
