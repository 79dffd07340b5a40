#pragma once
// What App needs from the desktop shell besides events: native dialogs and the file manager.
// The GTK shell implements it; tests use a scripted one. Without a shell, dialog methods
// answer "app instance not initialized".
#include <string>
#include <vector>

#include "base/error.h"

namespace tessaro::app {

struct FileFilter {
  std::string display_name;
  std::string pattern;  // "*.mp3;*.wav"
};

struct DialogRequest {
  enum class Kind { OpenFile, OpenFiles, OpenFolder, Save };
  Kind kind = Kind::OpenFile;
  std::string title;  // the save dialog's message
  std::vector<FileFilter> filters;
  bool can_create_folders = true;
  std::string suggested_name;  // save only
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  // The chosen paths; empty when the user cancelled.
  virtual Result<std::vector<std::string>> choose(const DialogRequest& request) = 0;
};

}  // namespace tessaro::app
