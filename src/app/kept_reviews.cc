/*
 * Keeps one file per song key in a folder and hands back only what still passes its checks. save
 * builds the whole file text first, then takes mu_ to replace the file, sync the folder and trim
 * it to the size bound. load and summary read through read_checked, which ties a file to its key,
 * length and digest; a file that fails is left out of the answer, not returned as an error.
 * forget_all, summary and trim_to_bound start from list_folder, which does not look inside files,
 * so damaged reviews still take up room and can be deleted.
 */
#include "app/kept_reviews.h"

#include <algorithm>
#include <chrono>

#include "base/byte_text.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/files.h"
#include "base/text.h"
#include "platform/folders.h"

namespace tessaro::app {

namespace fs = std::filesystem;

namespace {

// parse_header refuses any other number, so changing this makes the reviews already on disk count
// as damaged.
constexpr int kFormat = 1;
constexpr std::string_view kSuffix = ".review";
// The header holds two copies of a path at most: far below this.
constexpr size_t kMaxHeaderBytes = 64 * 1024;
// A temporary file this old belongs to no write still under way (a write takes milliseconds):
// it is what a killed editor left behind.
constexpr auto kStaleTemp = std::chrono::minutes(10);

struct Header {
  KeptReviewMeta meta;
  uint64_t length = 0;
  std::string digest;
};

Result<Header> parse_header(std::string_view line, const std::string& key) {
  auto doc = parse_json(line);
  if (!doc) return fail(errorf("header: %w", {doc.error()}));
  if (!doc->is_object()) return fail("header is not an object");
  Header h;
  // at() throws on a missing field and get() on a wrong type; both become an ordinary error here.
  try {
    if (doc->at("format").get<int>() != kFormat) return fail("unknown format");
    h.meta.key = doc->at("key").get<std::string>();
    h.meta.song_name = text_to_bytes(doc->at("songName").get<std::string>());
    h.meta.song_path = text_to_bytes(doc->at("songPath").get<std::string>());
    h.meta.saved_at = doc->at("savedAt").get<int64_t>();
    h.length = doc->at("length").get<uint64_t>();
    h.digest = doc->at("sha256").get<std::string>();
  } catch (const std::exception& e) {
    return fail(errorf("header: %s", {e.what()}));
  }
  // Refuses a file that was copied or renamed to another song's key.
  if (h.meta.key != key) return fail("header names another song");
  return h;
}

// A kept file whose header, length and digest hold: its header and body. Anything else is
// damaged and the error says how.
struct Checked {
  Header header;
  std::string data;
  // An offset, not a stored view: a short string keeps its bytes inside the object, so moving data
  // would leave such a view dangling.
  size_t body_at = 0;
  std::string_view body() const { return std::string_view(data).substr(body_at); }
};

Result<Checked> read_checked(const fs::path& file, const std::string& key, uint64_t limit) {
  auto data = read_file_limited(file, limit);
  if (!data) return fail(data.error());
  // dump() escapes line breaks inside strings, so the first newline ends the header. With that
  // newline at 199 in a file of 1200 bytes, the body starts at 200 and the header must give its
  // length as 1000.
  auto nl = data->find('\n');
  if (nl == std::string::npos) return fail("no header line");
  auto h = parse_header(std::string_view(*data).substr(0, nl), key);
  if (!h) return fail(h.error());
  std::string_view body = std::string_view(*data).substr(nl + 1);
  if (body.size() != h->length) return fail(format("body is %d bytes, its header says %d", {body.size(), h->length}));
  if (hex_encode(sha256(body)) != h->digest) return fail("body does not match its digest");
  h->meta.bytes = data->size();
  return Checked{std::move(*h), std::move(*data), nl + 1};
}

// A review's name has 71 characters, 64 of key and 7 of suffix. Any other name gives an empty key,
// and list_folder then skips the file unless it looks like a temporary one.
std::string key_of(const fs::path& file) {
  std::string name = file.filename().string();
  if (name.size() != 64 + kSuffix.size() || !name.ends_with(kSuffix)) return "";
  std::string key = name.substr(0, 64);
  return is_review_key(key) ? key : "";
}

struct OnDisk {
  fs::path path;
  std::string key;  // empty for a temporary file
  uint64_t size = 0;
  int64_t mtime_ns = 0;
};

// The folder's review files and leftover temporary files.
std::vector<OnDisk> list_folder(const fs::path& dir) {
  std::vector<OnDisk> out;
  std::error_code ec;
  // A missing folder gives an empty list, and an error partway ends the loop with what was found
  // so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    std::string name = p.filename().string();
    std::string key = key_of(p);
    bool temp = name.starts_with(".") && name.ends_with(".tmp");
    if (key.empty() && !temp) continue;
    auto info = stat_path(p);
    if (!info || !info->regular) continue;
    out.push_back({p, key, info->size, info->mtime_ns});
  }
  return out;
}

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

void to_json(json& j, const KeptReviewMeta& m) {
  j = json{{"key", m.key}, {"songName", m.song_name}, {"songPath", m.song_path}, {"savedAt", m.saved_at}, {"bytes", m.bytes}};
}

void to_json(json& j, const KeptReviewFound& f) {
  j = json{{"key", f.key}, {"review", f.review}};
  j["savedAt"] = f.meta ? json(f.meta->saved_at) : json(nullptr);
  j["songPath"] = f.meta ? json(f.meta->song_path) : json(nullptr);
}

void to_json(json& j, const KeptReviewsSummary& s) {
  j = json{{"reviews", s.reviews},
           {"totalBytes", s.total_bytes},
           {"maxReviewBytes", s.limits.max_review_bytes},
           {"maxTotalBytes", s.limits.max_total_bytes}};
}

// With only digits and a to f allowed, a key can hold no slash or dot, so file_of cannot point
// outside the folder.
bool is_review_key(std::string_view key) {
  return key.size() == 64 && std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Run both when saving and when loading. Only the outer shape is checked: empty lists pass, and
// the entries in them are not looked at.
Result<> check_review_outline(const json& review) {
  if (!review.is_object()) return fail("the review must be an object");
  auto version = review.find("version");
  if (version == review.end() || !version->is_number_integer() || version->get<int64_t>() < 1)
    return fail("the review has no version");
  auto transcript = review.find("transcript");
  if (transcript == review.end() || !transcript->is_object() || !transcript->contains("words") ||
      !transcript->at("words").is_array())
    return fail("the review has no transcript words");
  for (const char* list : {"selection", "regions"}) {
    auto it = review.find(list);
    if (it == review.end() || !it->is_array()) return fail(format("the review has no %s list", {list}));
  }
  return {};
}

KeptReviewStore::KeptReviewStore(fs::path dir, LogFn log, KeptReviewLimits limits)
    : dir_(std::move(dir)), log_(std::move(log)), limits_(limits) {}

fs::path KeptReviewStore::file_of(const std::string& key) const { return dir_ / (key + std::string(kSuffix)); }

void KeptReviewStore::log(const std::string& line) const {
  if (log_) log_(line);
}

Result<KeptReviewMeta> KeptReviewStore::save(const std::string& key, const fs::path& song, const json& review,
                                             int64_t now_ms) {
  if (!is_review_key(key)) return fail("invalid review key");
  if (auto r = check_review_outline(review); !r) return fail(r.error());
  // Strings arrive as the bytes they stand for (a file name need not be UTF-8); the body keeps
  // their text form, which reads back to the same bytes.
  json text = review;
  json_bytes_to_text(text);
  std::string body = text.dump();
  // Measured on the body in its text form, without the header. At the default limit of 8 MiB, a
  // body of 9000000 bytes is refused and shown as 8789 KB against 8192.
  if (body.size() > limits_.max_review_bytes)
    return fail(format("This song's edits are too large to keep (%d KB; the limit is %d KB).",
                       {body.size() / 1024, limits_.max_review_bytes / 1024}));
  KeptReviewMeta meta{key, song.filename().string(), song.string(), now_ms, 0};
  json header{{"format", kFormat},
              {"key", key},
              {"songName", bytes_to_text(meta.song_name)},
              {"songPath", bytes_to_text(meta.song_path)},
              {"savedAt", now_ms},
              {"length", body.size()},
              {"sha256", hex_encode(sha256(body))}};
  std::string file = header.dump() + "\n" + body;
  meta.bytes = file.size();

  std::lock_guard lock(mu_);
  if (auto r = make_dirs(dir_, 0700); !r) return fail(r.error());
  // A failed write returns before the trim, so no older review is dropped for one that was not
  // kept.
  if (auto r = replace_file(file_of(key), file, 0600); !r) {
    log(format("[kept] save failed key=%s error=%v", {key, r.error()}));
    return fail(errorf("could not keep this song's edits: %w", {r.error()}));
  }
  // The rename is durable once the folder is: without this a power cut could bring back the
  // review before it.
  if (auto r = sync_dir(dir_); !r) log(format("[kept] %v", {r.error()}));
  trim_to_bound(key);
  return meta;
}

Result<std::optional<std::pair<KeptReviewMeta, json>>> KeptReviewStore::load(const std::string& key) {
  using Found = std::optional<std::pair<KeptReviewMeta, json>>;
  if (!is_review_key(key)) return fail("invalid review key");
  std::lock_guard lock(mu_);
  fs::path file = file_of(key);
  // The header gets its own allowance, so a body of exactly the largest size can still be read
  // back.
  auto checked = read_checked(file, key, limits_.max_review_bytes + kMaxHeaderBytes);
  // Damage is answered like no review at all, and the file stays in place until a save, a forget
  // or a trim deals with it.
  auto damaged = [&](const std::string& why) {
    log(format("[kept] damaged review ignored file=%s why=%s", {file.string(), why}));
    return Found();
  };
  if (!checked) {
    // A missing file is the ordinary case of a song with no kept review, so it is not logged.
    const auto* e = checked.error().find<SysErrno>();
    if (e && e->not_found()) return Found();
    return damaged(checked.error().text());
  }
  auto review = parse_json(checked->body());
  if (!review) return damaged(review.error().text());
  if (auto r = check_review_outline(*review); !r) return damaged(r.error().text());
  // Undoes the conversion made in save, so the caller gets the strings as bytes again.
  json_text_to_bytes(*review);
  return Found(std::pair{checked->header.meta, std::move(*review)});
}

Result<> KeptReviewStore::forget(const std::string& key) {
  if (!is_review_key(key)) return fail("invalid review key");
  std::lock_guard lock(mu_);
  std::error_code ec;
  // remove sets no error for a missing file, so forgetting an unknown key succeeds.
  fs::remove(file_of(key), ec);
  if (ec) return fail(format("could not forget this song's edits: %s", {ec.message()}));
  log(format("[kept] forgotten key=%s", {key}));
  return {};
}

Result<int> KeptReviewStore::forget_all() {
  std::lock_guard lock(mu_);
  int count = 0;
  for (const auto& f : list_folder(dir_)) {
    std::error_code ec;
    // The first failure ends the call, and files deleted before it stay deleted. Temporary files
    // go too but are not counted: three reviews and one leftover give 3.
    if (!fs::remove(f.path, ec) && ec) return fail(format("could not forget the kept edits: %s", {ec.message()}));
    if (!f.key.empty()) ++count;
  }
  log(format("[kept] all forgotten count=%d", {count}));
  return count;
}

Result<KeptReviewsSummary> KeptReviewStore::summary() {
  std::lock_guard lock(mu_);
  KeptReviewsSummary out;
  out.limits = limits_;
  for (const auto& f : list_folder(dir_)) {
    out.total_bytes += f.size;
    if (f.key.empty()) continue;
    // Reads and hashes the whole file, so the time spent under mu_ grows with the folder.
    auto checked = read_checked(f.path, f.key, limits_.max_review_bytes + kMaxHeaderBytes);
    if (!checked) continue;  // damaged: it counts against the bound but is no kept song
    out.reviews.push_back(checked->header.meta);
  }
  std::sort(out.reviews.begin(), out.reviews.end(), [](const auto& a, const auto& b) { return a.saved_at > b.saved_at; });
  return out;
}

// The caller must hold mu_. Stale temporary files go first and leave the total; younger ones still
// count towards it.
void KeptReviewStore::trim_to_bound(const std::string& keep) {
  auto files = list_folder(dir_);
  const int64_t stale_before = now_ns() - std::chrono::duration_cast<std::chrono::nanoseconds>(kStaleTemp).count();
  uint64_t total = 0;
  std::vector<OnDisk> reviews;
  for (auto& f : files) {
    if (f.key.empty() && f.mtime_ns < stale_before) {
      std::error_code ec;
      fs::remove(f.path, ec);
      continue;
    }
    total += f.size;
    // The review just saved adds to the total but is no candidate, so the folder stays above the
    // bound if that review alone exceeds it.
    if (!f.key.empty() && f.key != keep) reviews.push_back(f);
  }
  // Age is the file's modification time, not the header's saved_at, so no file has to be opened.
  std::sort(reviews.begin(), reviews.end(), [](const auto& a, const auto& b) { return a.mtime_ns < b.mtime_ns; });
  for (const auto& f : reviews) {
    // With a bound of 64 MB and 70 MB present, dropping reviews of 5 and 4 MB gives 65, then 61,
    // and the loop stops.
    if (total <= limits_.max_total_bytes) break;
    std::error_code ec;
    // A file that cannot be deleted still counts and the next oldest is tried; one that has
    // already gone is subtracted.
    if (!fs::remove(f.path, ec) && ec) continue;
    total -= f.size;
    log(format("[kept] oldest review dropped for room key=%s bytes=%d", {f.key, f.size}));
  }
}

Result<fs::path> kept_reviews_dir() {
  auto config = platform::user_config_dir();
  if (!config) return fail(config.error());
  fs::path dir = *config / "TessaroEditor" / "reviews";
  if (auto r = make_dirs(dir, 0700); !r) return fail(r.error());
  return dir;
}

}  // namespace tessaro::app
