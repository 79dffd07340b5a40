/*
 * Keeps the one open session in App and shuts it down when it is replaced or closed. Opening and
 * closing both take the old pointer out under instrumental_mu_ and call close() after releasing
 * it, because close() waits for a running render and would otherwise block whoever asks for the
 * current session. A render that fetched its pointer earlier keeps the object alive.
 */
#include "app/instrumental_session.h"

#include "app/app.h"

namespace tessaro::app {

EditorInstrumentalSession::EditorInstrumentalSession(std::string id_, std::string path_, std::string upload_id_,
                                                     std::string hash_, std::string api_key_, std::string base_url_,
                                                     std::set<std::pair<double, double>> words_, bool allowed_)
    : ctx(Context::with_cancel(Context::background())),
      id(std::move(id_)),
      path(std::move(path_)),
      upload_id(std::move(upload_id_)),
      hash(std::move(hash_)),
      api_key(std::move(api_key_)),
      base_url(std::move(base_url_)),
      words(std::move(words_)),
      allowed(allowed_) {}

void EditorInstrumentalSession::close() {
  // Cancelling comes before the lock: otherwise a render holding mu would work on through its
  // cloud phase while this waits.
  ctx->cancel();
  std::lock_guard lock(mu);
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

void App::close_editor_instrumental_session(const std::string& id) {
  std::shared_ptr<EditorInstrumentalSession> detached;
  {
    std::lock_guard lock(instrumental_mu_);
    if (instrumental_session_ && (id.empty() || id == instrumental_session_->id))
      detached = std::move(instrumental_session_);
  }
  if (detached) detached->close();
}

void App::CloseEditorInstrumentalSession(std::string id) {
  // To the internal method an empty id means whichever session is open, so it is stopped here.
  if (id.empty()) return;
  close_editor_instrumental_session(id);
}

void App::open_editor_instrumental_session(std::shared_ptr<EditorInstrumentalSession> session) {
  std::shared_ptr<EditorInstrumentalSession> replaced;
  {
    std::lock_guard lock(instrumental_mu_);
    replaced = std::exchange(instrumental_session_, std::move(session));
  }
  if (replaced) replaced->close();
}

std::shared_ptr<EditorInstrumentalSession> App::current_instrumental_session() {
  std::lock_guard lock(instrumental_mu_);
  return instrumental_session_;
}

}  // namespace tessaro::app
