/*
 * Adapts the shell's Dialogs to the app's Desktop interface and picks which Dialogs the process
 * uses. A request's kind selects the dialog call, and all kinds answer with a list of paths,
 * whether the dialog gives one path or several. The adapter shares ownership of the dialogs it
 * forwards to.
 */
#include "shell/app_desktop.h"

#include "app/editor_log.h"
#include "platform/env.h"
#include "shell/shell.h"

namespace tessaro::shell {

namespace {

class AppDesktop : public app::Desktop {
 public:
  explicit AppDesktop(std::shared_ptr<Dialogs> d) : dialogs_(std::move(d)) {}

  Result<std::vector<std::string>> choose(const app::DialogRequest& r) override {
    std::vector<FileFilter> filters;
    for (auto& f : r.filters) filters.push_back({f.display_name, f.pattern});
    OpenDialogOptions open{r.title, filters, r.can_create_folders};
    // Wraps a single path as a list. An empty path becomes an empty list, not a list holding one
    // empty string, and errors pass through.
    auto one = [](Result<std::string> p) -> Result<std::vector<std::string>> {
      if (!p) return fail(p.error());
      if (p->empty()) return std::vector<std::string>{};
      return std::vector<std::string>{*p};
    };
    switch (r.kind) {
      case app::DialogRequest::Kind::OpenFile:
        return one(dialogs_->open_file(open));
      case app::DialogRequest::Kind::OpenFiles:
        return dialogs_->open_files(open);
      case app::DialogRequest::Kind::OpenFolder:
        return one(dialogs_->select_folder(open));
      case app::DialogRequest::Kind::Save:
        return one(dialogs_->save_file({r.title, filters, r.suggested_name, r.can_create_folders}));
    }
    return fail("unknown dialog kind");
  }

 private:
  std::shared_ptr<Dialogs> dialogs_;
};

}  // namespace

std::shared_ptr<app::Desktop> make_app_desktop(std::shared_ptr<Dialogs> dialogs) {
  return std::make_shared<AppDesktop>(std::move(dialogs));
}

std::shared_ptr<Dialogs> available_dialogs() {
  if (gui_available()) return make_native_dialogs();
#ifdef TESSARO_TEST_HOOKS
  // A script that fails to load is logged, and control falls through to the unavailable dialogs
  // instead of stopping startup.
  if (auto script = platform::getenv_opt("TESSARO_SCRIPTED_DIALOGS"); script && !script->empty()) {
    auto d = ScriptedDialogs::from_file(*script);
    if (d) return *d;
    write_log("[startup] scripted dialogs unavailable: " + d.error().text());
  }
#endif
  return std::make_shared<UnavailableDialogs>();
}

}  // namespace tessaro::shell
