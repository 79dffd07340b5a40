// The bound methods of the kept reviews (kept_reviews.h): the song's content key, found once per
// unchanged file, and the one store of the editor's folder.
#include <chrono>
#include <map>

#include "app/app.h"
#include "app/editor_log.h"
#include "app/kept_reviews.h"
#include "base/file.h"
#include "base/text.h"

namespace tessaro::app {

namespace fs = std::filesystem;

namespace {

// The store of the folder the environment names now (tests point HOME elsewhere).
Result<std::shared_ptr<KeptReviewStore>> kept_store() {
  static std::mutex mu;
  static std::map<fs::path, std::shared_ptr<KeptReviewStore>> stores;
  auto dir = kept_reviews_dir();
  if (!dir) return fail(errorf("could not open the folder of kept edits: %w", {dir.error()}));
  std::lock_guard lock(mu);
  auto& store = stores[*dir];
  if (!store) store = std::make_shared<KeptReviewStore>(*dir, [](std::string_view line) { write_log(line); });
  return store;
}

// A song's digest is read once while the file stays the same file with the same size and time:
// reopening it, or saving its review every second, does not read it again.
struct Known {
  FileId id;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  std::string key;
};
std::mutex known_mu;
std::map<std::string, Known> known;

}  // namespace

Result<std::string> App::song_content_key(const std::string& path) {
  auto info = stat_path(path);
  if (!info) return fail(info.error());
  {
    std::lock_guard lock(known_mu);
    auto it = known.find(path);
    if (it != known.end() && it->second.id == info->id && it->second.size == info->size &&
        it->second.mtime_ns == info->mtime_ns)
      return it->second.key;
  }
  auto key = GetFileHash(path);
  if (!key) return key;
  std::lock_guard lock(known_mu);
  if (known.size() > 64) known.clear();
  known[path] = {info->id, info->size, info->mtime_ns, *key};
  return key;
}

Result<KeptReviewFound> App::LoadKeptReview(std::string path) {
  auto key = song_content_key(path);
  if (!key) return fail(key.error());
  auto store = kept_store();
  if (!store) return fail(store.error());
  auto kept = (*store)->load(*key);
  if (!kept) return fail(kept.error());
  KeptReviewFound found{*key, std::nullopt, nullptr};
  if (*kept) {
    found.meta = (*kept)->first;
    found.review = std::move((*kept)->second);
    write_log(format("[kept] review found path=%s key=%s", {path, *key}));
  }
  return found;
}

Result<KeptReviewMeta> App::SaveKeptReview(std::string key, std::string path, json review) {
  auto store = kept_store();
  if (!store) return fail(store.error());
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return (*store)->save(key, path, review, now.count());
}

Result<> App::ForgetKeptReview(std::string key) {
  auto store = kept_store();
  if (!store) return fail(store.error());
  return (*store)->forget(key);
}

Result<int> App::ForgetAllKeptReviews() {
  auto store = kept_store();
  if (!store) return fail(store.error());
  return (*store)->forget_all();
}

Result<KeptReviewsSummary> App::KeptReviewsInfo() {
  auto store = kept_store();
  if (!store) return fail(store.error());
  return (*store)->summary();
}

}  // namespace tessaro::app
