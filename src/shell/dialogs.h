#pragma once
// Native file dialogs. Every call blocks the calling thread (a bound call's worker) until the
// user answers; a cancelled dialog gives an empty answer, never an error.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tessaro::shell {

struct FileFilter {
  std::string display_name;  // "Audio Files (*.mp3;*.wav;*.opus)"
  std::string patterns;      // "*.mp3;*.wav;*.opus"
  bool operator==(const FileFilter&) const = default;
};

struct OpenDialogOptions {
  std::string title;
  std::vector<FileFilter> filters;
  bool can_create_folders = false;
};

struct SaveDialogOptions {
  std::string message;  // shown as the dialog's title
  std::vector<FileFilter> filters;
  std::string suggested_name;
  bool can_create_folders = false;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual Result<std::string> open_file(const OpenDialogOptions& opts) = 0;
  virtual Result<std::vector<std::string>> open_files(const OpenDialogOptions& opts) = 0;
  virtual Result<std::string> select_folder(const OpenDialogOptions& opts) = 0;
  virtual Result<std::string> save_file(const SaveDialogOptions& opts) = 0;
};

// The application's dialogs, with their titles and filters.
OpenDialogOptions audio_file_dialog();
OpenDialogOptions batch_files_dialog();
OpenDialogOptions output_dir_dialog();
// The suggested name is the given name or path with its last extension replaced by ".opus"
// when format is exactly "opus", else ".mp3".
SaveDialogOptions save_audio_dialog(std::string_view suggested, std::string_view format);
std::string save_name_for_format(std::string_view suggested, std::string_view format);

// GtkFileChooserNative dialogs run on the GTK main thread; callers on other threads wait for
// the answer. Needs an initialised GTK with a running main loop.
std::shared_ptr<Dialogs> make_native_dialogs();

// For machines without a display: answers come from a script instead of a person.
// The script is a JSON object keyed "open", "open_multiple", "folder", "save"; each value is
// a list of answers used in order: a string (or list of strings for open_multiple), null for a
// cancelled dialog, or {"error": "text"}. Every request is kept for inspection.
class ScriptedDialogs : public Dialogs {
 public:
  explicit ScriptedDialogs(json script);
  static Result<std::shared_ptr<ScriptedDialogs>> from_file(const std::string& path);

  Result<std::string> open_file(const OpenDialogOptions& opts) override;
  Result<std::vector<std::string>> open_files(const OpenDialogOptions& opts) override;
  Result<std::string> select_folder(const OpenDialogOptions& opts) override;
  Result<std::string> save_file(const SaveDialogOptions& opts) override;

  // One entry per request: {"kind", "title", "filters": [[name, patterns]...], "suggestedName"}.
  json requests() const;

 private:
  Result<json> next(const std::string& kind, json request);
  mutable std::mutex mu_;
  json script_;
  json requests_ = json::array();
};

// Used when neither a display nor a script is available.
class UnavailableDialogs : public Dialogs {
 public:
  Result<std::string> open_file(const OpenDialogOptions&) override { return fail(kText); }
  Result<std::vector<std::string>> open_files(const OpenDialogOptions&) override { return fail(kText); }
  Result<std::string> select_folder(const OpenDialogOptions&) override { return fail(kText); }
  Result<std::string> save_file(const SaveDialogOptions&) override { return fail(kText); }
  static constexpr const char* kText = "no display available for file dialogs";
};

}  // namespace tessaro::shell
