// GtkFileChooserNative dialogs (they work with or without a desktop portal).
#include <gtk/gtk.h>

#include <cctype>
#include <future>

#include "shell/dialogs.h"
#include "shell/linux_ui_thread.h"
#include "shell/shell.h"

namespace tessaro::shell {

namespace {

// Desktop users expect "*.mp3" to match SONG.MP3 too, as on other systems.
std::string case_insensitive(std::string_view pattern) {
  // Each letter becomes a two-character glob set and everything else is copied: "*.mp3" turns into
  // "*.[mM][pP]3".
  std::string out;
  for (char c : pattern) {
    // std::isalpha and its kin are undefined for negative values, which a plain char can hold for
    // bytes above 127.
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      out += '[';
      out += static_cast<char>(std::tolower(u));
      out += static_cast<char>(std::toupper(u));
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.display_name.c_str());
    size_t pos = 0;
    // For "*.mp3;*.wav" the first pass takes 5 characters from 0 and the second starts at 6. After
    // a trailing ";" pos equals the size, and the empty piece is skipped.
    while (pos <= f.patterns.size()) {
      size_t end = f.patterns.find(';', pos);
      std::string p = f.patterns.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      if (!p.empty()) gtk_file_filter_add_pattern(filter, case_insensitive(p).c_str());
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

struct Request {
  std::string title;
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  std::vector<FileFilter> filters;
  bool multiple = false;
  bool create_folders = false;
  std::string suggested_name;
};

using Answer = std::vector<std::string>;

// Picks the active visible top-level window, or failing that the last visible one in GTK's list;
// popups are passed over. Returns null when there is none, and the dialog then opens without a
// parent. The caller gets no reference to the window.
GtkWindow* active_parent() {
  GList* tops = gtk_window_list_toplevels();
  GtkWindow* parent = nullptr;
  for (GList* l = tops; l; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    if (gtk_widget_get_visible(GTK_WIDGET(w)) && gtk_window_get_window_type(w) == GTK_WINDOW_TOPLEVEL) {
      parent = w;
      if (gtk_window_is_active(w)) break;
    }
  }
  g_list_free(tops);
  return parent;
}

// Must run on the GTK thread. It returns as soon as the dialog is shown; the answer reaches done
// later, from the response handler.
void show_dialog(const Request& r, std::function<void(Answer)> done) {
  const char* accept = r.action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save"
                       : r.action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "_Select"
                                                                           : "_Open";
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(r.title.c_str(), active_parent(), r.action, accept, "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, r.multiple);
  gtk_file_chooser_set_create_folders(chooser, r.create_folders);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (r.action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!r.suggested_name.empty()) {
      // A suggested path opens in its folder with its file name.
      std::string name = r.suggested_name;
      size_t slash = name.find_last_of('/');
      if (slash != std::string::npos) {
        // The slash stays with the folder: "/music/a.mp3" gives "/music/" and "a.mp3", and
        // "/a.mp3" gives "/" instead of an empty folder.
        gtk_file_chooser_set_current_folder(chooser, name.substr(0, slash + 1).c_str());
        name = name.substr(slash + 1);
      }
      gtk_file_chooser_set_current_name(chooser, name.c_str());
    }
  }
  add_filters(chooser, r.filters);
  // The callback must outlive this function, so it goes to the heap. The response handler deletes
  // it and also drops the dialog's only reference held here, so both last until the user answers.
  auto* cb = new std::function<void(Answer)>(std::move(done));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     auto* fn = static_cast<std::function<void(Answer)>*>(data);
                     Answer answer;
                     // Any other response, such as Cancel or closing the window, leaves the answer
                     // empty, which is how a cancel is reported.
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       for (GSList* l = files; l; l = l->next) {
                         // GTK hands over both the list and its strings, so each name is copied
                         // and then freed, and the list itself is freed after the loop.
                         answer.emplace_back(static_cast<char*>(l->data));
                         g_free(l->data);
                       }
                       g_slist_free(files);
                     }
                     (*fn)(std::move(answer));
                     delete fn;
                     g_object_unref(d);
                   }),
                   cb);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

Answer ask(const Request& r) {
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto fut = promise->get_future();
  if (ui::on_ui_thread()) {
    // Called from the main loop's own thread: wait in a nested loop so the dialog can run.
    show_dialog(r, [promise](Answer a) { promise->set_value(std::move(a)); });
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) g_main_context_iteration(nullptr, TRUE);
    return fut.get();
  }
  // The request is copied into the closure, which runs on the GTK thread while this thread blocks
  // in get(). Without a running main loop the wait would not end.
  ui::invoke([r, promise] { show_dialog(r, [promise](Answer a) { promise->set_value(std::move(a)); }); });
  return fut.get();
}

class NativeDialogs : public Dialogs {
 public:
  Result<std::string> open_file(const OpenDialogOptions& o) override {
    auto a = ask({o.title, GTK_FILE_CHOOSER_ACTION_OPEN, o.filters, false, o.can_create_folders, ""});
    // With multiple selection off there is at most one path, so the first is the answer and a
    // cancel becomes an empty string.
    return a.empty() ? std::string() : a.front();
  }
  Result<std::vector<std::string>> open_files(const OpenDialogOptions& o) override {
    // The list is passed on whole, so a cancel gives an empty list and not an error.
    return ask({o.title, GTK_FILE_CHOOSER_ACTION_OPEN, o.filters, true, o.can_create_folders, ""});
  }
  Result<std::string> select_folder(const OpenDialogOptions& o) override {
    auto a = ask({o.title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, o.filters, false, o.can_create_folders, ""});
    return a.empty() ? std::string() : a.front();
  }
  Result<std::string> save_file(const SaveDialogOptions& o) override {
    auto a = ask({o.message, GTK_FILE_CHOOSER_ACTION_SAVE, o.filters, false, o.can_create_folders, o.suggested_name});
    return a.empty() ? std::string() : a.front();
  }
};

}  // namespace

std::shared_ptr<Dialogs> make_native_dialogs() { return std::make_shared<NativeDialogs>(); }

}  // namespace tessaro::shell
