/*
 * Holds the queries for the word list, users, OAuth codes, feedback, usage history and API keys.
 * Each function prepares its statement, binds values in placeholder order and turns rows into
 * plain structs, passing database errors up to the caller. Seeding words and taking an OAuth code
 * run in transactions because they take several statements. Codes and API keys are stored and
 * looked up only by their hash, so both sides must go through key_hash.
 */
#include "localcloud/store/records.h"

#include "base/crypto.h"
#include "localcloud/store/stmt.h"
#include "localcloud/store/transaction.h"

namespace tessaro::localcloud {

namespace {

// A word's record id is stable across data folders: the first 15 hex digits of its SHA-256.
std::string word_id(const std::string& word) { return hex_encode(sha256(word)).substr(0, 15); }

// A query without a row reads as 0, while a failed step stays an error, so callers can tell "none"
// from "unknown".
Result<int64_t> one_int(Stmt& q) {
  auto r = q.step();
  if (!r) return std::unexpected(r.error());
  return *r ? q.i64(0) : 0;
}

}  // namespace

Result<> seed_words(Store& st, const std::vector<ListedWord>& words, int64_t now) {
  // One transaction covers the whole list: an insert that fails returns before the commit.
  Transaction tx(st, "words");
  if (!tx.begun()) return tx.begun();
  for (const auto& w : words) {
    // A word already stored has the same id and is skipped, so seeding again keeps its first
    // category and created_at.
    Stmt q(st, "INSERT OR IGNORE INTO words(id, word, category, created_at) VALUES(?,?,?,?)");
    q.bind(word_id(w.word)).bind(w.word).bind(w.category).bind(now);
    if (auto r = q.run(); !r) return r;
  }
  return tx.commit();
}

Result<std::optional<UserRow>> find_user(Store& st, int64_t user_id) {
  Stmt q(st, "SELECT id, email, plan_id, credits, disabled, created_at FROM users WHERE id = ?");
  q.bind(user_id);
  auto r = q.step();
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::optional<UserRow>();
  // Disabled users are returned as well, with the flag set; the caller decides what they may do.
  return std::optional<UserRow>(UserRow{User{q.i64(0), q.text(1), q.i64(2), q.i64(3), q.i64(4) != 0}, q.i64(5)});
}

Result<> insert_oauth_code(Store& st, const std::string& code, const OAuthCode& c) {
  Stmt q(st, "INSERT INTO oauth_codes(code_hash, user_id, challenge, redirect_uri, expires_at) VALUES(?,?,?,?,?)");
  q.bind(key_hash(code)).bind(c.user_id).bind(c.challenge).bind(c.redirect_uri).bind(c.expires_at);
  return q.run();
}

// Hands a code out once: it reads the unused row and marks it used in the same transaction, so a
// second call with the same code finds nothing. expires_at is returned without being compared with
// the time, so taking an expired code uses it up too.
Result<std::optional<OAuthCode>> take_oauth_code(Store& st, const std::string& code) {
  Transaction tx(st, "oauth-code");
  if (!tx.begun()) return std::unexpected(tx.begun().error());
  OAuthCode c;
  {
    // An unknown code and a used one both give an empty result, with no way to tell them apart.
    Stmt q(st, "SELECT user_id, challenge, redirect_uri, expires_at FROM oauth_codes WHERE code_hash = ? AND used = 0");
    q.bind(key_hash(code));
    auto r = q.step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::optional<OAuthCode>();
    c = OAuthCode{q.i64(0), q.text(1), q.text(2), q.i64(3)};
  }
  {
    Stmt u(st, "UPDATE oauth_codes SET used = 1 WHERE code_hash = ?");
    u.bind(key_hash(code));
    if (auto r = u.run(); !r) return std::unexpected(r.error());
  }
  // The code's data is returned only after the mark is committed; if the commit fails, the caller
  // gets an error instead.
  if (auto r = tx.commit(); !r) return std::unexpected(r.error());
  return std::optional<OAuthCode>(c);
}

Result<int64_t> count_words(Store& st) {
  Stmt q(st, "SELECT COUNT(*) FROM words");
  return one_int(q);
}

namespace {
WordRow read_word(Stmt& q) { return WordRow{q.text(0), q.text(1), q.text(2), q.i64(3)}; }
}  // namespace

Result<std::vector<WordRow>> words_page(Store& st, int64_t offset, int64_t limit) {
  Stmt q(st, "SELECT id, word, category, created_at FROM words ORDER BY rowid LIMIT ? OFFSET ?");
  // The limit is bound before the offset, the reverse of the parameters. Offset 20 and limit 10
  // give the 21st to 30th words in rowid order.
  q.bind(limit).bind(offset);
  return rows<WordRow>(q, read_word);
}

Result<std::vector<WordRow>> all_words(Store& st, bool with_alcohol) {
  // Binding true makes the condition hold for every row; binding false leaves only the category
  // test, which drops the alcohol words.
  Stmt q(st, "SELECT id, word, category, created_at FROM words WHERE category <> 'alcohol' OR ? ORDER BY rowid");
  q.bind(with_alcohol);
  return rows<WordRow>(q, read_word);
}

Result<> insert_feedback(Store& st, const Feedback& f) {
  Stmt q(st,
         "INSERT INTO feedback(id, user_id, message, screen, platform, arch, build_type, metadata_json, created_at) "
         "VALUES(?,?,?,?,?,?,?,?,?)");
  q.bind(f.id).bind(f.user_id).bind(f.message).bind(f.screen).bind(f.platform).bind(f.arch).bind(f.build_type)
      .bind(f.metadata_json).bind(f.created_at);
  return q.run();
}

Result<std::vector<Feedback>> feedback_of(Store& st, int64_t user_id) {
  Stmt q(st,
         "SELECT id, user_id, message, screen, platform, arch, build_type, metadata_json, created_at FROM feedback "
         "WHERE user_id = ? ORDER BY rowid");
  q.bind(user_id);
  return rows<Feedback>(q, [](Stmt& r) {
    return Feedback{r.text(0), r.i64(1), r.text(2), r.text(3), r.text(4), r.text(5), r.text(6), r.text(7), r.i64(8)};
  });
}

Result<std::vector<UsageRow>> usage_page(Store& st, int64_t user_id, int64_t offset, int64_t limit) {
  // A transcription reaches its upload through its job. An instrumental row has no job and keeps
  // the upload's id in job_id, so COALESCE falls back to that. The LEFT joins keep rows whose job
  // or upload is absent, with an empty file name and cached as 0. The id breaks ties in
  // created_at, which keeps pages from overlapping.
  Stmt q(st,
         "SELECT u.id, u.job_id, u.kind, u.client_source, u.seconds, u.credits, u.created_at, "
         "COALESCE(up.file_name, ''), COALESCE(j.cached, 0) FROM usage u "
         "LEFT JOIN jobs j ON j.id = u.job_id LEFT JOIN uploads up ON up.id = COALESCE(j.upload_id, u.job_id) "
         "WHERE u.user_id = ? ORDER BY u.created_at DESC, u.id DESC LIMIT ? OFFSET ?");
  q.bind(user_id).bind(limit).bind(offset);
  return rows<UsageRow>(q, [](Stmt& r) {
    return UsageRow{r.i64(0), r.text(1), r.text(2), r.text(3), r.dbl(4), r.i64(5), r.i64(6), r.text(7), r.i64(8) != 0};
  });
}

Result<int64_t> count_usage(Store& st, int64_t user_id) {
  Stmt q(st, "SELECT COUNT(*) FROM usage WHERE user_id = ?");
  q.bind(user_id);
  return one_int(q);
}

Result<double> seconds_used(Store& st, int64_t user_id) {
  // Only transcriptions count, so the seconds of instrumental rows are left out. SUM over no rows
  // is NULL, which COALESCE turns into 0; the aggregate gives one row even for a user without
  // usage.
  Stmt q(st, "SELECT COALESCE(SUM(seconds), 0) FROM usage WHERE user_id = ? AND kind = 'transcription'");
  q.bind(user_id);
  auto r = q.step();
  if (!r) return std::unexpected(r.error());
  return q.dbl(0);
}

Result<bool> key_is_live(Store& st, int64_t user_id, const std::string& key) {
  // The user must match as well as the hash, so a key that belongs to someone else is not live for
  // this user.
  Stmt q(st, "SELECT COUNT(*) FROM api_keys WHERE user_id = ? AND key_hash = ? AND revoked = 0");
  q.bind(user_id).bind(key_hash(key));
  auto n = one_int(q);
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

Result<> revoke_other_keys(Store& st, int64_t user_id, const std::string& keep) {
  // If keep matches none of the user's keys, all of them are revoked. Rows are marked rather than
  // deleted, and key_is_live then ignores them.
  Stmt q(st, "UPDATE api_keys SET revoked = 1 WHERE user_id = ? AND key_hash <> ?");
  q.bind(user_id).bind(key_hash(keep));
  return q.run();
}

}  // namespace tessaro::localcloud
