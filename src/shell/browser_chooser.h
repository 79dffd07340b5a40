#pragma once
// Browser mode's file dialogs: each request is handed to the page (event "dialog:request", and
// listed by pending() for a page that loads later) and the calling thread waits for the page's
// answer. The user's browser may be on another machine, so no native dialog is shown here.
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/json.h"
#include "shell/dialogs.h"

namespace tessaro::shell {

class BrowserChooser : public Dialogs {
 public:
  using Emit = std::function<void(const std::string& name, const json& data)>;
  BrowserChooser(Emit emit, std::string home);

  Result<std::string> open_file(const OpenDialogOptions& opts) override;
  Result<std::vector<std::string>> open_files(const OpenDialogOptions& opts) override;
  Result<std::string> select_folder(const OpenDialogOptions& opts) override;
  Result<std::string> save_file(const SaveDialogOptions& opts) override;

  // The requests still waiting for an answer, oldest first.
  json pending() const;
  // The page's answer: absolute paths, or none for a cancelled dialog. Fails for an unknown
  // request or an answer that is no list of absolute paths.
  Result<void> answer(const std::string& id, const json& paths);
  // Every waiting dialog ends as cancelled, and later ones are cancelled at once.
  void close();

 private:
  struct Waiting {
    json request;
    bool answered = false;
    std::vector<std::string> paths;
  };
  Result<std::vector<std::string>> ask(const std::string& kind, const std::string& title,
                                       const std::vector<FileFilter>& filters, const std::string& suggested);

  Emit emit_;
  std::string home_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Waiting> waiting_;
  uint64_t next_id_ = 1;
  bool closed_ = false;
};

}  // namespace tessaro::shell
