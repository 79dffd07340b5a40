#pragma once
// App: the one service object bound to the interface. Each public method in upper camel case
// is a bound method (see bindings.cc for the table).
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "app/ai_review.h"
#include "app/ai_settings.h"
#include "app/batch_command.h"
#include "app/build_info.h"
#include "app/config.h"
#include "app/desktop.h"
#include "app/editor_log.h"
#include "app/instrumental_render.h"
#include "app/instrumental_session.h"
#include "app/kept_reviews.h"
#include "app/media_registry.h"
#include "app/records.h"
#include "app/word_preview.h"
#include "base/context.h"
#include "render/decode.h"
#include "render/decode_ahead.h"
#include "base/files.h"
#include "effects/words.h"
#include "base/json.h"
#include "bridge/events.h"
#include "bridge/method_table.h"
#include "proc/tools.h"
#include "render/ffmpeg_child.h"
#include "render/waveform_peaks.h"

namespace tessaro::app {

class BatchController;
class BatchHost;

struct TessaroEditorTranscript {
  std::string text;
  std::vector<effects::Word> words;
  std::string session_id;
  std::string instrumental_state;
};
void to_json(json& j, const TessaroEditorTranscript& t);

// The user's sentence for a song-length refusal.
std::string song_too_long_text(const Error& e);
Result<> check_editor_song_length(const Ctx& ctx, const std::string& api_key, const std::string& base_url,
                                  int limit_minutes, double duration);

class App {
 public:
  App();  // opens the editor log and writes the start line
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The shell's handle: events go nowhere until it is attached.
  void attach_shell(std::shared_ptr<bridge::EventSink> sink) { events_.attach(std::move(sink)); }
  // Native dialogs; without them dialog methods answer "app instance not initialized".
  void attach_desktop(std::shared_ptr<Desktop> desktop) { desktop_.store(std::move(desktop)); }
  void emit(const std::string& name, const json& data) const { events_.emit(name, data); }
  // The files the page may fetch by handle; the shell serves them and sets their base address.
  std::shared_ptr<MediaRegistry> media() const { return media_; }

  // Bound methods.
  Result<> SetConfig(Config config);
  Config GetConfig();
  std::string GetAppVersion();
  std::map<std::string, std::string> GetAppInfo();
  std::string Greet(std::string name);
  void WriteLog(std::string message);
  std::map<std::string, json> FfmpegStatus();
  Result<AISettingsView> GetAISettings();
  Result<AISettingsView> SaveAISettings(AISettingsInput input);
  // The AI review of a transcript; fails only with the short texts of ai_review.h.
  Result<AIAnalysisResult> AnalyzeTranscript(const Ctx& ctx, std::string api_key, std::string base_url,
                                             std::vector<AITranscriptWord> words,
                                             std::vector<long long> candidate_indexes, bool exclude_alcohol);
  // The AI review switch as it is now (the batch run reads it too).
  bool current_ai_enabled();

  // Files and dialogs.
  Result<std::string> SelectAudioFile();
  Result<std::vector<std::string>> SelectAudioFilesForBatch();
  Result<std::string> SelectBatchOutputDir();
  Result<std::string> SelectSaveFile(std::string suggested, std::string format);
  Result<FileStats> GetFileStats(std::string path);
  Result<std::string> GetFileHash(std::string path);
  Result<std::string> GetAudioData(std::string path);
  // The address the page plays the song from, served with range requests by the shell.
  Result<std::string> GetAudioURL(std::string path);
  // The song's peaks for the waveform, from the render engine's decode of it: the kept one
  // (or the one under way while the song is transcribed), else a new one, kept for the export.
  Result<render::WaveformPeaks> GetWaveformPeaks(const Ctx& ctx, std::string path, int per_second);
  // A word or manual region heard with its effect: [start, end) of the song with the edit
  // (the words as the export gets them, the chosen sound and volume) rendered from the kept
  // decode into a short WAV, and its address.
  Result<WordPreview> RenderPreview(const Ctx& ctx, std::string path, std::vector<effects::Word> words,
                                    std::string sound_id, double volume, double start, double end);
  Result<> DeleteFile(std::string path);
  Result<> ShowFileInFileManager(std::string path);
  Result<> OpenOutputFolder();

  // Custom sounds.
  Result<std::vector<CustomSound>> ListCustomSounds();
  Result<std::optional<CustomSound>> ImportCustomSound();
  Result<std::string> GetCustomSoundAudio(std::string id);
  Result<> DeleteCustomSound(std::string id);

  // Each song's review kept on disk (kept_reviews.h), found by the song's content.
  Result<KeptReviewFound> LoadKeptReview(std::string path);
  Result<KeptReviewMeta> SaveKeptReview(std::string key, std::string path, json review);
  Result<> ForgetKeptReview(std::string key);
  Result<int> ForgetAllKeptReviews();
  Result<KeptReviewsSummary> KeptReviewsInfo();
  // The SHA-256 of the song's bytes, read again only when the file changed.
  Result<std::string> song_content_key(const std::string& path);

  // Usage counters, word-list cache, update check.
  void CollectStats(std::string word, bool edited);
  Stats GetStats();
  std::vector<WordStats> GetWordStats();
  Result<> SaveBadWordsCache(std::vector<std::string> words);
  Result<std::optional<AppUpdate>> CheckForAppUpdate(const Ctx& ctx);

  // The batch tool.
  bool IsCLIInstalled();
  Result<std::string> GetCLIVersion(const Ctx& ctx);
  // Installs the latest release's build, reporting on "cli:install:status"; the new version.
  Result<std::string> InstallCLI(const Ctx& ctx);
  // Replaces an installed tool older than the latest release ("cli:updated" when it did).
  Result<> UpdateInstalledCLI(const Ctx& ctx);
  std::string GetBatchOutputPath(std::string input, std::string output_dir, std::string unused);
  // Starts the batch tool for these files; the run goes on in the background and reports
  // through "cli:batch:event", "cli:batch:stderr" and one "cli:batch:exit".
  Result<> SpawnCLIBatch(std::vector<std::string> inputs, std::string api_key, std::string base_url,
                         CLICleanOptions options, std::string run_id);
  Result<> AbortCLIBatch();
  Result<std::string> GetBatchInstrumentalAvailability(const Ctx& ctx, std::string api_key, std::string base_url);
  // The shell's shutdown hook: closes the instrumental session and aborts a running batch.
  void shutdown_hook();
  // Where "cli:batch:*" events go instead of the shell when set (nothing in the editor sets it).
  std::function<void(const std::string&, const json&)> batch_event_sink;

  // The editor's export.
  Result<> ProcessAudio(const Ctx& ctx, std::string input, std::string output, std::vector<effects::Word> words,
                        std::string format);
  Result<> ProcessAudioWithSound(const Ctx& ctx, std::string input, std::string output,
                                 std::vector<effects::Word> words, std::string format, std::string sound_id,
                                 double volume);
  std::string GetOutputFileName(std::string input, std::string format);
  Result<std::string> GetBesideOriginalFileName(std::string input, std::string name);
  void emit_progress(const std::string& stage, const std::string& message, std::optional<double> fraction,
                     int current = 0, int total = 0);
  void emit_finishing();

  // Transcription and the instrumental session.
  Result<TessaroEditorTranscript> TranscribeWithTessaro(const Ctx& ctx, std::string input_path, std::string api_key,
                                                       std::string base_url, int song_limit_minutes);
  void CloseEditorInstrumentalSession(std::string id);
  // Renders with the "instrumental" words replaced by vocal-free pieces of the session's song.
  Result<EditorInstrumentalResult> RenderEditorInstrumental(const Ctx& ctx, std::string session_id, std::string source,
                                                            std::string output, std::vector<effects::Word> words,
                                                            std::string format, std::string sound_id, double volume);
  void emit_instrumental_progress(const std::string& stage, int current, int total);
  // Closes the current session when id matches; an empty id closes whatever is open (shutdown).
  void close_editor_instrumental_session(const std::string& id);
  std::shared_ptr<EditorInstrumentalSession> current_instrumental_session();
  // The 16 kHz mono copy uploaded instead of a song over 15 MiB (FLAC, or Opus with the switch).
  // Ends with the call: cancelling stops FFmpeg and leaves no copy behind.
  Result<TempFileGuard> compress_for_transcription(const Ctx& ctx, const std::filesystem::path& source);

  // The shell's start hook; never callable from the interface.
  Result<> ServiceStartup(const Ctx& ctx, json options);

  // Registers every bound method.
  void bind(bridge::MethodTable& table);

  // The editor's tool rule (tests point it at fake executables).
  proc::ToolRunner tools = proc::ToolRunner::editor(write_log);
  // The version the update check compares (tests set a development one).
  std::string app_version = build_version();
  // How long one AI review may take, retries included (tests shorten it).
  std::chrono::milliseconds ai_review_timeout{std::chrono::seconds(120)};

 private:
  Result<std::vector<std::string>> choose(const DialogRequest& request);
  Result<> render_edit(const Ctx& ctx, const std::string& input, std::string output,
                       const std::vector<effects::Word>& words, const std::string& format,
                       const std::string& sound_path, std::optional<double> custom_volume);
  // The editor's FFmpeg for a render, retried once with the system copy when it cannot start.
  render::FfmpegTool editor_ffmpeg(const std::filesystem::path& path);
  void emit_transcription_status(const std::string& text);
  // The song's decode: the kept one (or the one under way while the song is transcribed),
  // else a new one with the tempo estimate, then kept. `from` says which.
  Result<render::Decoded> kept_decode(const Ctx& ctx, const std::string& path, bool with_tempo, std::string* from);
  void open_editor_instrumental_session(std::shared_ptr<EditorInstrumentalSession> session);

  bridge::EventEmitter events_;
  std::atomic<std::shared_ptr<Desktop>> desktop_;
  std::mutex stats_mu_;
  Stats stats_;
  std::mutex config_mu_;
  Config config_;
  std::shared_mutex ai_settings_mu_;
  bool ai_enabled_ = true;
  std::mutex instrumental_mu_;  // guards only the pointer
  std::shared_ptr<EditorInstrumentalSession> instrumental_session_;
  // The song being transcribed, decoded meanwhile for its first export (uses `tools`).
  render::DecodeAhead decode_ahead_;
  std::shared_ptr<MediaRegistry> media_ = std::make_shared<MediaRegistry>();
  std::unique_ptr<PreviewFiles> previews_ = std::make_unique<PreviewFiles>(media_);
  // One peaks decode at a time: a second request for the same song then finds it kept.
  std::timed_mutex peaks_mu_;
  // Last, so a running batch ends before anything it reports to goes away.
  std::unique_ptr<BatchHost> batch_host_;
  std::unique_ptr<BatchController> batch_;
};

// The editor's side of a batch run (events, log, AI switch, tool, environment values).
std::unique_ptr<BatchHost> make_app_batch_host(App& app);

}  // namespace tessaro::app
