/*
 * Turns a blocking file dialog call into a question to the page and an answer that arrives on
 * another thread. The four dialog methods go through ask, which registers a numbered request,
 * emits it and sleeps until answer fills in the paths or close ends the wait. The mutex guards the
 * table of waiting requests, the id counter and the closed flag; events are emitted with it
 * released.
 */
#include "shell/browser_chooser.h"

#include <algorithm>

#include "base/byte_text.h"
#include "base/text.h"

namespace tessaro::shell {

namespace {

// "*.mp3;*.wav" → ["*.mp3", "*.wav"]
json patterns_of(std::string_view joined) {
  // Blank pieces are skipped, so "*.mp3;;" gives one pattern, and an empty string gives an empty
  // list.
  json out = json::array();
  while (!joined.empty()) {
    size_t semi = joined.find(';');
    auto t = trim(joined.substr(0, semi));
    if (!t.empty()) out.push_back(std::string(t));
    if (semi == std::string_view::npos) break;
    joined.remove_prefix(semi + 1);
  }
  return out;
}

// An empty list, which is how a cancelled dialog arrives, becomes an empty string; an error stays
// an error.
Result<std::string> first_or_empty(Result<std::vector<std::string>> r) {
  if (!r) return fail(r.error());
  return r->empty() ? std::string() : r->front();
}

}  // namespace

BrowserChooser::BrowserChooser(Emit emit, std::string home) : emit_(std::move(emit)), home_(std::move(home)) {}

Result<std::vector<std::string>> BrowserChooser::ask(const std::string& kind, const std::string& title,
                                                     const std::vector<FileFilter>& filters,
                                                     const std::string& suggested) {
  json f = json::array();
  for (auto& x : filters) f.push_back({{"name", x.display_name}, {"patterns", patterns_of(x.patterns)}});
  std::unique_lock lock(mu_);
  if (closed_) return std::vector<std::string>{};
  uint64_t n = next_id_++;
  std::string id = "d" + std::to_string(n);
  json request = {{"id", id}, {"kind", kind}, {"title", title}, {"filters", f}, {"home", home_}};
  if (!suggested.empty()) request["suggestedName"] = suggested;
  json_bytes_to_text(request);  // the home folder's name need not be UTF-8
  // Registered before the event goes out, so a page that answers at once finds its request.
  waiting_[n].request = request;
  // answer and pending take the same mutex, which is not recursive, so it must not be held while
  // the callback runs.
  lock.unlock();
  emit_("dialog:request", request);
  lock.lock();
  // The condition is tested before sleeping, so an answer that came while the lock was released is
  // not missed.
  cv_.wait(lock, [&] { return waiting_[n].answered || closed_; });
  auto paths = std::move(waiting_[n].paths);
  // The waiting thread removes its own entry, after taking the paths; answer only marks it.
  waiting_.erase(n);
  return paths;
}

Result<std::string> BrowserChooser::open_file(const OpenDialogOptions& o) {
  return first_or_empty(ask("open", o.title, o.filters, ""));
}

Result<std::vector<std::string>> BrowserChooser::open_files(const OpenDialogOptions& o) {
  return ask("open_multiple", o.title, o.filters, "");
}

Result<std::string> BrowserChooser::select_folder(const OpenDialogOptions& o) {
  return first_or_empty(ask("folder", o.title, {}, ""));
}

Result<std::string> BrowserChooser::save_file(const SaveDialogOptions& o) {
  return first_or_empty(ask("save", o.message, o.filters, o.suggested_name));
}

json BrowserChooser::pending() const {
  std::lock_guard lock(mu_);
  json out = json::array();
  // Ids only grow and the map is sorted by them, which gives oldest first.
  for (auto& [n, w] : waiting_)
    if (!w.answered) out.push_back(w.request);
  return out;
}

// The whole list is checked before the request is touched, so a refused answer leaves the dialog
// waiting and the page can send another.
Result<void> BrowserChooser::answer(const std::string& id, const json& paths) {
  if (!paths.is_array()) return fail("paths must be a list");
  std::vector<std::string> list;
  for (auto& p : paths) {
    if (!p.is_string() || p.get<std::string>().empty() || p.get<std::string>().front() != '/')
      return fail("every path must be absolute");
    // The page names files by the text form of the listing; the dialog answers with bytes.
    list.push_back(text_to_bytes(p.get<std::string>()));
  }
  {
    std::lock_guard lock(mu_);
    // An answered entry stays in the map until its thread wakes. Skipping it makes a second
    // answer, say from another tab, fail instead of replacing the first.
    auto it = std::find_if(waiting_.begin(), waiting_.end(),
                           [&](auto& kv) { return !kv.second.answered && kv.second.request["id"] == id; });
    if (it == waiting_.end()) return fail(format("no dialog %q is waiting", {id}));
    // A single-choice dialog takes one path, whatever the page sends.
    if (it->second.request["kind"] != "open_multiple" && list.size() > 1) list.resize(1);
    it->second.answered = true;
    it->second.paths = std::move(list);
  }
  cv_.notify_all();
  // Other tabs showing the same dialog close it.
  emit_("dialog:closed", {{"id", id}});
  return {};
}

void BrowserChooser::close() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so a thread between testing the condition and going to sleep cannot miss
    // the wake-up.
    closed_ = true;
  }
  cv_.notify_all();
}

}  // namespace tessaro::shell
