#pragma once
// The records of vocal-free pieces: one row per requested word of an upload, and the usage
// rows those requests charge.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "localcloud/store/store.h"

namespace tessaro::localcloud {

// One requested word of one upload and, once made, the piece that replaces it. A word is
// keyed by its times in whole microseconds, so asking again for the same word finds it.
struct Piece {
  std::string id;
  std::string upload_id;
  int64_t user_id = 0;
  int64_t start_us = 0;
  int64_t end_us = 0;
  std::string status;  // "pending", "ready", "failed"
  double piece_start = 0, piece_end = 0, core_start = 0, core_end = 0;
  std::string error;
  int64_t created_at = 0;
  int64_t updated_at = 0;
};

Result<std::optional<Piece>> find_piece(Store& store, const std::string& upload_id, int64_t start_us,
                                        int64_t end_us);
Result<std::optional<Piece>> piece_by_id(Store& store, const std::string& id);
Result<> insert_piece(Store& store, const Piece& p);
Result<> update_piece(Store& store, const Piece& p);
Result<std::vector<std::string>> pending_pieces(Store& store);
// Words charged to the user's daily allowance on the UTC day starting at day_start.
Result<int64_t> instrumental_words_on_day(Store& store, int64_t user_id, int64_t day_start);
// The same for the UTC day that holds the service time `now`.
Result<int64_t> instrumental_words_today(Store& store, int64_t user_id, int64_t now);
// One usage row of kind "instrumental" for a request that charged new words of an upload (no
// credits); the billing history finds the song's name through the upload.
Result<> record_instrumental_usage(Store& store, int64_t user_id, const std::string& upload_id,
                                   const std::string& client_source, double seconds, const std::string& day,
                                   int64_t now);

}  // namespace tessaro::localcloud
