/*
 * Reads and writes the rows of instrumental_pieces and counts them against a user's day. A row is
 * looked up by upload and exact word times or by id, inserted once, and later updated as its
 * status changes; the pending ones can be listed as a work queue. The daily count comes from these
 * rows, while the usage rows written here serve the billing history.
 */
#include "localcloud/store/pieces.h"
#include "localcloud/store/stmt.h"

namespace tessaro::localcloud {

namespace {

// The order matters: one_piece reads these 13 columns by index and insert_piece binds its values
// in the same sequence, so a new column must be added in all three places.
constexpr const char* kCols =
    "id, upload_id, user_id, start_us, end_us, status, piece_start, piece_end, core_start, core_end, error, "
    "created_at, updated_at";

Result<std::optional<Piece>> one_piece(Stmt& q) {
  auto r = q.step();
  if (!r) return std::unexpected(r.error());
  // No matching row is a success with an empty optional; only a failed step is an error.
  if (!*r) return std::optional<Piece>();
  Piece p;
  p.id = q.text(0);
  p.upload_id = q.text(1);
  p.user_id = q.i64(2);
  p.start_us = q.i64(3);
  p.end_us = q.i64(4);
  p.status = q.text(5);
  p.piece_start = q.dbl(6);
  p.piece_end = q.dbl(7);
  p.core_start = q.dbl(8);
  p.core_end = q.dbl(9);
  p.error = q.text(10);
  p.created_at = q.i64(11);
  p.updated_at = q.i64(12);
  return std::optional<Piece>(std::move(p));
}

}  // namespace

Result<std::optional<Piece>> find_piece(Store& store, const std::string& upload_id, int64_t start_us,
                                        int64_t end_us) {
  Stmt q(store,
         format("SELECT %s FROM instrumental_pieces WHERE upload_id = ? AND start_us = ? AND end_us = ?", {kCols})
             .c_str());
  q.bind(upload_id).bind(start_us).bind(end_us);
  return one_piece(q);
}

Result<std::optional<Piece>> piece_by_id(Store& store, const std::string& id) {
  Stmt q(store, format("SELECT %s FROM instrumental_pieces WHERE id = ?", {kCols}).c_str());
  q.bind(id);
  return one_piece(q);
}

Result<> insert_piece(Store& store, const Piece& p) {
  Stmt q(store, format("INSERT INTO instrumental_pieces(%s) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)", {kCols}).c_str());
  q.bind(p.id).bind(p.upload_id).bind(p.user_id).bind(p.start_us).bind(p.end_us).bind(p.status)
      .bind(p.piece_start).bind(p.piece_end).bind(p.core_start).bind(p.core_end).bind(p.error)
      .bind(p.created_at).bind(p.updated_at);
  return q.run();
}

// The upload, user, word times and created_at stay as inserted, so an update can move a piece
// neither to another word nor to another day's allowance.
Result<> update_piece(Store& store, const Piece& p) {
  Stmt q(store,
         "UPDATE instrumental_pieces SET status=?, piece_start=?, piece_end=?, core_start=?, core_end=?, error=?, "
         "updated_at=? WHERE id=?");
  q.bind(p.status).bind(p.piece_start).bind(p.piece_end).bind(p.core_start).bind(p.core_end).bind(p.error)
      .bind(p.updated_at).bind(p.id);
  return q.run();
}

Result<std::vector<std::string>> pending_pieces(Store& store) {
  // Oldest first; rowid settles the order of pieces created in the same second.
  Stmt q(store, "SELECT id FROM instrumental_pieces WHERE status = 'pending' ORDER BY created_at, rowid");
  return first_texts(q);
}

Result<int64_t> instrumental_words_on_day(Store& store, int64_t user_id, int64_t day_start) {
  // Every piece record was charged once, when its word was first asked for.
  Stmt q(store, "SELECT COUNT(*) FROM instrumental_pieces WHERE user_id = ? AND created_at >= ? AND created_at < ?");
  // The range is half open: a piece created exactly at day_start + 86400 counts for the next day.
  // Status is not tested, so failed pieces count too.
  q.bind(user_id).bind(day_start).bind(day_start + 86400);
  auto r = q.step();
  if (!r) return std::unexpected(r.error());
  return q.i64(0);
}

Result<int64_t> instrumental_words_today(Store& store, int64_t user_id, int64_t now) {
  // The double remainder keeps the time of day non-negative. For now = 100000 it is 13600 and the
  // day starts at 86400; for now = -1 it is 86399 and the day starts at -86400.
  return instrumental_words_on_day(store, user_id, now - ((now % 86400) + 86400) % 86400);
}

Result<> record_instrumental_usage(Store& store, int64_t user_id, const std::string& upload_id,
                                   const std::string& client_source, double seconds, const std::string& day,
                                   int64_t now) {
  // The job_id column holds the upload's id here, since no job exists for these requests.
  Stmt q(store,
         "INSERT INTO usage(user_id, job_id, kind, client_source, seconds, credits, day, created_at) "
         "VALUES(?, ?, 'instrumental', ?, ?, 0, ?, ?)");
  q.bind(user_id).bind(upload_id).bind(client_source).bind(seconds).bind(day).bind(now);
  return q.run();
}

}  // namespace tessaro::localcloud
