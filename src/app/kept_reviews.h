#pragma once
// Each song's review kept on disk, so reopening the song (after New file, a restart or a crash)
// brings every edit back without another transcription.
//
// A review is found by the song's content: the SHA-256 of its bytes, so a renamed or moved copy
// is the same song and an edited file is not. The page hands the review as one JSON document;
// it is checked for its outline and size and kept as it came, with the song's name and path and
// the time it was saved. One file per song, `<key>.review` in `<config>/TessaroEditor/reviews`:
// a header line (JSON, with the body's length and digest) and the body. Every write goes to a
// temporary file that is synced and renamed over the old one, so a crash leaves the last good
// review; a file whose header, length or digest does not hold is ignored (and logged), never
// loaded.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/log_fn.h"

namespace tessaro::app {

// One review's body at most, and all of them together; past the total the reviews saved
// longest ago go first. A 1 500-word song's review is about 0.4 MB.
struct KeptReviewLimits {
  uint64_t max_review_bytes = uint64_t{8} << 20;
  uint64_t max_total_bytes = uint64_t{64} << 20;
};

struct KeptReviewMeta {
  std::string key;        // SHA-256 of the song's bytes, hex
  std::string song_name;  // the song's file name when it was saved
  std::string song_path;
  int64_t saved_at = 0;   // milliseconds since the epoch
  uint64_t bytes = 0;     // the file's size on disk
};
void to_json(json& j, const KeptReviewMeta& m);

// What opening a song finds: its key always, the review when one is kept.
struct KeptReviewFound {
  std::string key;
  std::optional<KeptReviewMeta> meta;
  json review;  // null when none is kept
};
void to_json(json& j, const KeptReviewFound& f);

struct KeptReviewsSummary {
  std::vector<KeptReviewMeta> reviews;  // saved most recently first
  uint64_t total_bytes = 0;
  KeptReviewLimits limits;
};
void to_json(json& j, const KeptReviewsSummary& s);

// Whether a review document has the outline the page writes: an object with a whole-number
// "version", a "transcript" object holding a "words" list, and "selection" and "regions" lists.
Result<> check_review_outline(const json& review);

class KeptReviewStore {
 public:
  explicit KeptReviewStore(std::filesystem::path dir, LogFn log = {}, KeptReviewLimits limits = {});

  // Writes the review for the song with this key, then trims the folder to the total bound.
  Result<KeptReviewMeta> save(const std::string& key, const std::filesystem::path& song, const json& review,
                              int64_t now_ms);
  // The kept review; nothing when none is kept or the file is damaged (which is logged).
  Result<std::optional<std::pair<KeptReviewMeta, json>>> load(const std::string& key);
  Result<> forget(const std::string& key);
  // How many reviews were forgotten.
  Result<int> forget_all();
  // Every readable review, saved most recently first, with the folder's total size.
  Result<KeptReviewsSummary> summary();

  const std::filesystem::path& dir() const { return dir_; }
  const KeptReviewLimits& limits() const { return limits_; }

 private:
  std::filesystem::path file_of(const std::string& key) const;
  void log(const std::string& line) const;
  void trim_to_bound(const std::string& keep);

  std::filesystem::path dir_;
  LogFn log_;
  KeptReviewLimits limits_;
  std::mutex mu_;  // one writer, trimmer or reader of the folder at a time
};

// `<config>/TessaroEditor/reviews`, made (0700) when missing.
Result<std::filesystem::path> kept_reviews_dir();

// A review key must be a lower-case SHA-256 in hex: nothing else names a file in the folder.
bool is_review_key(std::string_view key);

}  // namespace tessaro::app
