/*
 * Builds the option sets for the application's open, save and folder dialogs, and answers such
 * dialogs from a JSON script. A scripted call turns its options into a request record with
 * describe(), and next() logs that record and takes the first remaining answer listed under the
 * same kind. as_path() or open_files() then turns the answer into path bytes. The script and the
 * request log share one mutex, so concurrent calls consume different answers, in the order they
 * get the lock.
 */
#include "shell/dialogs.h"

#include "base/byte_text.h"
#include "base/files.h"
#include "base/text.h"

namespace tessaro::shell {

OpenDialogOptions audio_file_dialog() {
  return {"Select Audio File", {{"Audio Files (*.mp3;*.wav;*.opus)", "*.mp3;*.wav;*.opus"}}, true};
}

OpenDialogOptions batch_files_dialog() {
  return {"Select Audio Files for Batch Processing",
          {{"Audio Files (*.mp3;*.wav;*.opus;*.flac;*.ogg;*.m4a;*.aac;*.wma)",
            "*.mp3;*.wav;*.opus;*.flac;*.ogg;*.m4a;*.aac;*.wma"}},
          true};
}

OpenDialogOptions output_dir_dialog() { return {"Select Output Directory", {}, true}; }

std::string save_name_for_format(std::string_view suggested, std::string_view format) {
  std::string name(suggested);
  size_t slash = name.find_last_of("/\\");
  size_t dot = name.rfind('.');
  // A dot counts only after the last slash, so folder names stay whole: with format "opus",
  // "/a.b/take" becomes "/a.b/take.opus" and "/a.b/take.wav" gives the same.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) name.resize(dot);
  return name + (format == "opus" ? ".opus" : ".mp3");
}

SaveDialogOptions save_audio_dialog(std::string_view suggested, std::string_view format) {
  SaveDialogOptions o;
  o.message = "Save Edited Audio";
  o.filters = {format == "opus" ? FileFilter{"Opus Files (*.opus)", "*.opus"} : FileFilter{"MP3 Files (*.mp3)", "*.mp3"}};
  o.suggested_name = save_name_for_format(suggested, format);
  o.can_create_folders = true;
  return o;
}

namespace {

json describe(const std::string& kind, const std::string& title, const std::vector<FileFilter>& filters,
              const std::string& suggested) {
  json f = json::array();
  for (auto& x : filters) f.push_back(json::array({x.display_name, x.patterns}));
  json r = {{"kind", kind}, {"title", title}, {"filters", f}};
  // The key is left out when there is no name, so the open and folder requests, which pass "", do
  // not carry it.
  if (!suggested.empty()) r["suggestedName"] = suggested;
  return r;
}

Result<std::string> as_path(Result<json> answer) {
  if (!answer) return fail(answer.error());
  // A scripted cancel is null and becomes an empty path, which callers must tell apart from an
  // error.
  if (answer->is_null()) return std::string();
  if (!answer->is_string()) return fail("scripted dialog answer is not a path");
  // A script is JSON, so a name that is not UTF-8 is scripted in its text form.
  return text_to_bytes(answer->get<std::string>());
}

}  // namespace

ScriptedDialogs::ScriptedDialogs(json script) : script_(std::move(script)) {
  // Any other JSON type becomes an empty script, so each dialog then fails for lack of an answer;
  // from_file() rejects such a file instead.
  if (!script_.is_object()) script_ = json::object();
}

Result<std::shared_ptr<ScriptedDialogs>> ScriptedDialogs::from_file(const std::string& path) {
  auto text = read_file_limited(path, 1 << 20);
  if (!text) return fail(errorf("cannot read dialog script: %w", {text.error()}));
  auto j = parse_json(*text);
  if (!j) return fail(errorf("cannot parse dialog script: %w", {j.error()}));
  if (!j->is_object()) return fail("dialog script must be a JSON object");
  return std::make_shared<ScriptedDialogs>(std::move(*j));
}

Result<json> ScriptedDialogs::next(const std::string& kind, json request) {
  std::lock_guard lock(mu_);
  // Logged before the lookup, so a request that finds no answer still shows up in requests().
  requests_.push_back(std::move(request));
  auto it = script_.find(kind);
  if (it == script_.end() || !it->is_array() || it->empty()) {
    return fail(format("no scripted answer left for a %s dialog", {kind}));
  }
  // Copied out before erase() destroys the element. With "open": ["/a", null], the first call gets
  // "/a", the second a cancel and the third an error.
  json answer = it->front();
  it->erase(it->begin());
  if (answer.is_object()) {
    auto e = answer.find("error");
    return fail(e != answer.end() && e->is_string() ? e->get<std::string>() : std::string("scripted dialog error"));
  }
  return answer;
}

Result<std::string> ScriptedDialogs::open_file(const OpenDialogOptions& o) {
  return as_path(next("open", describe("open", o.title, o.filters, "")));
}

Result<std::vector<std::string>> ScriptedDialogs::open_files(const OpenDialogOptions& o) {
  auto a = next("open_multiple", describe("open_multiple", o.title, o.filters, ""));
  if (!a) return fail(a.error());
  std::vector<std::string> out;
  if (a->is_null()) return out;
  if (!a->is_array()) return fail("scripted dialog answer is not a list of paths");
  for (auto& p : *a) {
    // One entry that is not a string fails the whole call, and the answer is already used up by
    // then.
    if (!p.is_string()) return fail("scripted dialog answer is not a list of paths");
    out.push_back(text_to_bytes(p.get<std::string>()));
  }
  return out;
}

Result<std::string> ScriptedDialogs::select_folder(const OpenDialogOptions& o) {
  return as_path(next("folder", describe("folder", o.title, o.filters, "")));
}

Result<std::string> ScriptedDialogs::save_file(const SaveDialogOptions& o) {
  return as_path(next("save", describe("save", o.message, o.filters, o.suggested_name)));
}

json ScriptedDialogs::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace tessaro::shell
