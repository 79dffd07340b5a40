/*
 * Opens and migrates one SQLite connection, then serves the record operations as prepared
 * statements on it. A Stmt takes the connection's mutex, binds values in placeholder order and
 * finalizes at the end of its scope; the mutex is recursive, so a method can call another while it
 * holds the lock. Seeding, charging and making a secret span several statements, so they open a
 * Transaction and return early, uncommitted, when a step fails. SQL failures travel up as Result
 * errors, while a missing row is usually an ordinary answer such as an empty optional.
 */
#include "localcloud/store/store.h"

#include <sqlite3.h>

#include <csignal>

#include "base/crypto.h"
#include "base/text.h"
#include "localcloud/store/schema.h"
#include "localcloud/store/stmt.h"
#include "localcloud/store/transaction.h"

namespace tessaro::localcloud {

// Unsalted and deterministic on purpose of lookup: a presented key is found by equality on the
// UNIQUE key_hash column. Creating, finding and revoking all go through here, and a change to the
// digest or its encoding would leave the stored keys unfindable.
std::string key_hash(const std::string& key) { return hex_encode(sha256(key)); }

// The raw handle belongs to this function until the Store takes it, so both failure paths close it
// themselves.
Result<std::unique_ptr<Store>> Store::open(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle carrying the message, which must be read before
    // the close. The handle is null only when SQLite could not allocate it.
    Error e(format("store: cannot open %s: %s", {file.string(), db ? sqlite3_errmsg(db) : "out of memory"}));
    sqlite3_close(db);
    return fail(e);
  }
  // Set before migrate, whose BEGIN IMMEDIATE may have to wait up to 10 seconds for another
  // process's write lock.
  sqlite3_busy_timeout(db, 10000);
  if (auto r = migrate(db); !r) {
    sqlite3_close(db);
    return std::unexpected(r.error());
  }
  return std::unique_ptr<Store>(new Store(db));
}

Store::~Store() { sqlite3_close(db_); }

// A count of 0 disarms the crash point, since wrote() acts only on positive counts.
void Store::set_crash_point(std::string step, int n) {
  std::lock_guard lock(mu_);
  crash_step_ = std::move(step);
  crash_after_ = n;
}

// Stmt::step calls this, still holding the lock, when a statement that is not read-only completes.
// Writes outside a transaction are not counted. SIGKILL cannot be caught, so no destructor or
// rollback gets to tidy up first.
void Store::wrote() {
  if (depth_ == 0) return;
  ++writes_;
  if (crash_after_ > 0 && writes_ == crash_after_ && step_ == crash_step_) std::raise(SIGKILL);
}

// The emptiness check shares the transaction with the inserts. Each statement sits in its own
// block so that it is finalized before the next stage begins.
Result<bool> Store::seed(int64_t now, const std::function<Result<>(const std::string& key)>& keep_key) {
  Transaction tx(*this, "seed");
  if (!tx.begun()) return std::unexpected(tx.begun().error());
  {
    Stmt q(*this, "SELECT COUNT(*) FROM users");
    auto r = q.step();
    if (!r) return std::unexpected(r.error());
    // COUNT(*) without GROUP BY yields exactly one row even on an empty table, so the step's true
    // or false needs no check.
    if (q.i64(0) > 0) return false;
  }
  // The limits come from Plan's member defaults; the same 600 credits go into the plan and into
  // the new user's balance.
  Plan p;
  p.name = "local";
  {
    Stmt q(*this,
           "INSERT INTO plans(name, max_song_minutes, credits, daily_song_limit, instrumental_allowance) "
           "VALUES(?,?,?,?,?)");
    q.bind(p.name).bind(p.max_song_minutes).bind(p.credits).bind(p.daily_song_limit).bind(p.instrumental_allowance);
    if (auto r = q.run(); !r) return std::unexpected(r.error());
  }
  {
    Stmt q(*this,
           "INSERT INTO users(email, plan_id, credits, created_at) "
           "VALUES('local@tessaro.localhost', (SELECT id FROM plans WHERE name='local'), ?, ?)");
    q.bind(p.credits).bind(now);
    if (auto r = q.run(); !r) return std::unexpected(r.error());
  }
  // Reads back the row just inserted, which this connection can see before the commit, to learn
  // the id SQLite assigned.
  auto user = local_user();
  if (!user) return std::unexpected(user.error());
  auto key = create_key(user->id, now);
  if (!key) return std::unexpected(key.error());
  if (auto r = keep_key(*key); !r) return std::unexpected(r.error());
  if (auto r = tx.commit(); !r) return std::unexpected(r.error());
  return true;
}

// The local user is the one with the lowest id. Here an empty table is an error, not an empty
// answer.
Result<User> Store::local_user() {
  Stmt q(*this, "SELECT id, email, plan_id, credits, disabled FROM users ORDER BY id LIMIT 1");
  auto r = q.step();
  if (!r) return std::unexpected(r.error());
  if (!*r) return fail("store: no user has been created");
  return User{q.i64(0), q.text(1), q.i64(2), q.i64(3), q.i64(4) != 0};
}

// 24 random bytes become 48 hex digits, so a key has 52 characters. The stored prefix is "tsk_"
// plus the first four digits, enough to tell keys apart in a list but not to rebuild one. The
// returned string is the caller's one chance to keep the key.
Result<std::string> Store::create_key(int64_t user_id, int64_t now) {
  auto hex = random_hex(24);
  if (!hex) return std::unexpected(hex.error());
  std::string key = "tsk_" + *hex;
  Stmt q(*this, "INSERT INTO api_keys(user_id, key_hash, prefix, created_at) VALUES(?,?,?,?)");
  q.bind(user_id).bind(key_hash(key)).bind(key.substr(0, 8)).bind(now);
  if (auto r = q.run(); !r) return std::unexpected(r.error());
  return key;
}

Result<KeyLookup> Store::find_key(const std::string& key) {
  Stmt q(*this,
         "SELECT k.revoked, u.id, u.email, u.plan_id, u.credits, u.disabled FROM api_keys k "
         "JOIN users u ON u.id = k.user_id WHERE k.key_hash = ?");
  q.bind(key_hash(key));
  auto r = q.step();
  if (!r) return std::unexpected(r.error());
  KeyLookup out;
  // No matching hash: the defaults stand, giving KeyState::Unknown and an empty user.
  if (!*r) return out;
  out.user = User{q.i64(1), q.text(2), q.i64(3), q.i64(4), q.i64(5) != 0};
  // A disabled user's keys read as Revoked although their own flag is untouched, so enabling the
  // user again restores the keys that were not revoked individually.
  out.state = (q.i64(0) != 0 || out.user.disabled) ? KeyState::Revoked : KeyState::Valid;
  return out;
}

// SQLite counts matched rows, so revoking an already revoked key also returns true; false means
// the key is unknown. The count is read while q still holds the lock, before another thread's
// write could replace it.
Result<bool> Store::revoke_key(const std::string& key) {
  Stmt q(*this, "UPDATE api_keys SET revoked = 1 WHERE key_hash = ?");
  q.bind(key_hash(key));
  if (auto r = q.run(); !r) return std::unexpected(r.error());
  return q.changes() > 0;
}

Result<Plan> Store::plan_of(const User& u) {
  Stmt q(*this,
         "SELECT id, name, max_song_minutes, credits, daily_song_limit, instrumental_allowance "
         "FROM plans WHERE id = ?");
  q.bind(u.plan_id);
  auto r = q.step();
  if (!r) return std::unexpected(r.error());
  if (!*r) return fail("store: the user's plan is missing");
  return Plan{q.i64(0), q.text(1), static_cast<int>(q.i64(2)), q.i64(3), static_cast<int>(q.i64(4)),
              static_cast<int>(q.i64(5))};
}

// The name is not written. An id that matches no row changes nothing and still succeeds.
Result<> Store::update_plan(const Plan& p) {
  Stmt q(*this,
         "UPDATE plans SET max_song_minutes=?, credits=?, daily_song_limit=?, instrumental_allowance=? "
         "WHERE id=?");
  q.bind(p.max_song_minutes).bind(p.credits).bind(p.daily_song_limit).bind(p.instrumental_allowance).bind(p.id);
  return q.run();
}

// Overwrites the balance, unlike record_usage, which subtracts from it.
Result<> Store::set_user_credits(int64_t user_id, int64_t credits) {
  Stmt q(*this, "UPDATE users SET credits=? WHERE id=?");
  q.bind(credits).bind(user_id);
  return q.run();
}

Result<> Store::set_user_disabled(int64_t user_id, bool disabled) {
  Stmt q(*this, "UPDATE users SET disabled=? WHERE id=?");
  q.bind(disabled).bind(user_id);
  return q.run();
}

namespace {
// This order is a contract: read_upload reads by position and insert_upload binds in the same
// order. A new column must be added to all three, along with one more placeholder in the insert.
constexpr const char* kUploadCols =
    "id, user_id, file_name, content_type, size_bytes, file_hash, duration_hint, state, created_at, "
    "expires_at, last_seen, slot_until";

Upload read_upload(Stmt& q) {
  return Upload{q.text(0), q.i64(1), q.text(2), q.text(3), q.i64(4), q.text(5),
                q.dbl(6),  q.text(7), q.i64(8), q.i64(9), q.i64(10), q.i64(11)};
}

// The same contract as kUploadCols, shared by read_job and insert_job.
constexpr const char* kJobCols =
    "id, user_id, upload_id, file_hash, client_source, model_id, language_code, status, cached, "
    "duration_seconds, result_json, error_code, error_message, requires_review, retry_allowed, "
    "fault_json, created_at, updated_at";

Job read_job(Stmt& q) {
  Job j;
  j.id = q.text(0);
  j.user_id = q.i64(1);
  j.upload_id = q.text(2);
  j.file_hash = q.text(3);
  j.client_source = q.text(4);
  j.model_id = q.text(5);
  j.language_code = q.text(6);
  j.status = q.text(7);
  j.cached = q.i64(8) != 0;
  j.duration_seconds = q.dbl(9);
  j.result_json = q.text(10);
  j.error_code = q.text(11);
  j.error_message = q.text(12);
  j.requires_review = q.i64(13) != 0;
  j.retry_allowed = q.i64(14) != 0;
  j.fault_json = q.text(15);
  j.created_at = q.i64(16);
  j.updated_at = q.i64(17);
  return j;
}

// Reads at most one row, so a query that can match several must choose the winner with ORDER BY.
Result<std::optional<Job>> one_job(Stmt& q) {
  auto r = q.step();
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::optional<Job>();
  return std::optional<Job>(read_job(q));
}
}  // namespace

Result<> Store::insert_upload(const Upload& u) {
  // The formatted SQL is a temporary that dies once the constructor returns; the statement has
  // been compiled by then and does not need the text.
  Stmt q(*this, format("INSERT INTO uploads(%s) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)", {kUploadCols}).c_str());
  q.bind(u.id).bind(u.user_id).bind(u.file_name).bind(u.content_type).bind(u.size_bytes).bind(u.file_hash)
      .bind(u.duration_hint).bind(u.state).bind(u.created_at).bind(u.expires_at).bind(u.last_seen)
      .bind(u.slot_until);
  return q.run();
}

Result<std::optional<Upload>> Store::find_upload(const std::string& id) {
  Stmt q(*this, format("SELECT %s FROM uploads WHERE id = ?", {kUploadCols}).c_str());
  q.bind(id);
  auto r = q.step();
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::optional<Upload>();
  return std::optional<Upload>(read_upload(q));
}

// Writes just the four columns that change over an upload's life. An unknown id is not reported.
Result<> Store::update_upload(const Upload& u) {
  Stmt q(*this, "UPDATE uploads SET state=?, expires_at=?, last_seen=?, slot_until=? WHERE id=?");
  q.bind(u.state).bind(u.expires_at).bind(u.last_seen).bind(u.slot_until).bind(u.id);
  return q.run();
}

// With now = 1000 and a hold of 60, an uploaded row counts when slot_until is 1001 to 1060; 1000
// has run out and 1061 is too far ahead to be believed. Granted rows have no such upper bound.
Result<int64_t> Store::count_active_uploads(int64_t now, int64_t hold_seconds) {
  Stmt q(*this,
         "SELECT COUNT(*) FROM uploads WHERE (state = 'granted' AND expires_at > ?) "
         "OR (state = 'uploaded' AND slot_until > ? AND slot_until <= ?)");
  q.bind(now).bind(now).bind(now + hold_seconds);
  auto r = q.step();
  if (!r) return std::unexpected(r.error());
  return q.i64(0);
}

// Zero fails the slot_until > now test in count_active_uploads, while the state stays "uploaded",
// so the upload can still be started. In any other state this does nothing and succeeds.
Result<> Store::release_slot(const std::string& upload_id) {
  Stmt q(*this, "UPDATE uploads SET slot_until = 0 WHERE id = ? AND state = 'uploaded'");
  q.bind(upload_id);
  return q.run();
}

// The bound is inclusive, and rowid settles the order of uploads created at the same time, keeping
// the queue stable.
Result<std::vector<std::string>> Store::waiting_uploads(int64_t since) {
  Stmt q(*this, "SELECT id FROM uploads WHERE state = 'waiting' AND last_seen >= ? ORDER BY created_at, rowid");
  q.bind(since);
  return first_texts(q);
}

// The schema makes upload_id UNIQUE, so a second job for the same upload comes back as an error.
Result<> Store::insert_job(const Job& j) {
  Stmt q(*this, format("INSERT INTO jobs(%s) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", {kJobCols}).c_str());
  q.bind(j.id).bind(j.user_id).bind(j.upload_id).bind(j.file_hash).bind(j.client_source).bind(j.model_id)
      .bind(j.language_code).bind(j.status).bind(j.cached).bind(j.duration_seconds).bind(j.result_json)
      .bind(j.error_code).bind(j.error_message).bind(j.requires_review).bind(j.retry_allowed)
      .bind(j.fault_json).bind(j.created_at).bind(j.updated_at);
  return q.run();
}

Result<std::optional<Job>> Store::find_job(const std::string& id) {
  Stmt q(*this, format("SELECT %s FROM jobs WHERE id = ?", {kJobCols}).c_str());
  q.bind(id);
  return one_job(q);
}

Result<std::optional<Job>> Store::find_job_by_upload(const std::string& upload_id) {
  Stmt q(*this, format("SELECT %s FROM jobs WHERE upload_id = ?", {kJobCols}).c_str());
  q.bind(upload_id);
  return one_job(q);
}

// Matches on the file hash alone, across users. Jobs that were themselves served from cache are
// skipped, so the answer is a job that produced its own result, the most recently updated one.
Result<std::optional<Job>> Store::completed_job_for_hash(const std::string& file_hash) {
  Stmt q(*this,
         format("SELECT %s FROM jobs WHERE file_hash = ? AND status = 'completed' AND cached = 0 "
                "ORDER BY updated_at DESC LIMIT 1",
                {kJobCols})
             .c_str());
  q.bind(file_hash);
  return one_job(q);
}

Result<std::optional<Job>> Store::unfinished_job_for(int64_t user_id, const std::string& upload_id,
                                                     const std::string& file_hash) {
  Stmt q(*this,
         format("SELECT %s FROM jobs WHERE user_id = ? AND (upload_id = ? OR file_hash = ?) "
                "AND status IN ('queued','processing') ORDER BY created_at, rowid LIMIT 1",
                {kJobCols})
             .c_str());
  q.bind(user_id).bind(upload_id).bind(file_hash);
  return one_job(q);
}

// Every listed column is overwritten, so pass a Job that was loaded first; a partly filled one
// would blank the stored result or error. Identity, cached and created_at stay as inserted.
Result<> Store::update_job(const Job& j) {
  Stmt q(*this,
         "UPDATE jobs SET status=?, duration_seconds=?, result_json=?, error_code=?, error_message=?, "
         "requires_review=?, retry_allowed=?, fault_json=?, updated_at=? WHERE id=?");
  q.bind(j.status).bind(j.duration_seconds).bind(j.result_json).bind(j.error_code).bind(j.error_message)
      .bind(j.requires_review).bind(j.retry_allowed).bind(j.fault_json).bind(j.updated_at).bind(j.id);
  return q.run();
}

Result<std::vector<std::string>> Store::unfinished_jobs() {
  Stmt q(*this, "SELECT id FROM jobs WHERE status IN ('queued','processing') ORDER BY created_at, rowid");
  return first_texts(q);
}

// An empty list gives 0, and a status listed twice is counted twice. Each query takes the lock
// anew, so jobs can change status between counts unless the caller holds a transaction.
Result<int64_t> Store::count_jobs_in(const std::vector<std::string>& statuses) {
  int64_t total = 0;
  for (const auto& s : statuses) {
    Stmt q(*this, "SELECT COUNT(*) FROM jobs WHERE status = ?");
    q.bind(s);
    auto r = q.step();
    if (!r) return std::unexpected(r.error());
    total += q.i64(0);
  }
  return total;
}

Result<> Store::record_usage(int64_t user_id, const std::string& job_id, const std::string& kind,
                             const std::string& client_source, double seconds, int64_t credits,
                             const std::string& day, int64_t now) {
  Transaction tx(*this, "usage");
  if (!tx.begun()) return tx.begun();
  {
    // Foreign keys are on, so an unknown user fails here, before the credit update below could
    // silently match no row.
    Stmt q(*this,
           "INSERT INTO usage(user_id, job_id, kind, client_source, seconds, credits, day, created_at) "
           "VALUES(?,?,?,?,?,?,?,?)");
    q.bind(user_id).bind(job_id).bind(kind).bind(client_source).bind(seconds).bind(credits).bind(day).bind(now);
    if (auto r = q.run(); !r) return r;
  }
  {
    // Subtracting inside SQL avoids writing back a stale balance. There is no floor: charging 5
    // against 3 leaves -2, so any limit has to be checked before the call.
    Stmt q(*this, "UPDATE users SET credits = credits - ? WHERE id = ?");
    q.bind(credits).bind(user_id);
    if (auto r = q.run(); !r) return r;
  }
  return tx.commit();
}

// Counts transcriptions only, and `day` must be spelled exactly as it was given to record_usage.
Result<int64_t> Store::songs_on_day(int64_t user_id, const std::string& day) {
  Stmt q(*this, "SELECT COUNT(*) FROM usage WHERE user_id = ? AND day = ? AND kind = 'transcription'");
  q.bind(user_id).bind(day);
  auto r = q.step();
  if (!r) return std::unexpected(r.error());
  return q.i64(0);
}

// One text per file hash: a later call replaces both the text and its time.
Result<> Store::set_lyrics(const std::string& file_hash, const std::string& text, int64_t now) {
  Stmt q(*this,
         "INSERT INTO lyrics(file_hash, text, updated_at) VALUES(?,?,?) "
         "ON CONFLICT(file_hash) DO UPDATE SET text = excluded.text, updated_at = excluded.updated_at");
  q.bind(file_hash).bind(text).bind(now);
  return q.run();
}

// An empty stored text is returned as a present value, distinct from no row.
Result<std::optional<std::string>> Store::lyrics_for(const std::string& file_hash) {
  Stmt q(*this, "SELECT text FROM lyrics WHERE file_hash = ?");
  q.bind(file_hash);
  auto r = q.step();
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::optional<std::string>();
  return std::optional<std::string>(q.text(0));
}

// An absent key and a stored empty value look alike here; secret() treats both as not yet made.
Result<std::string> Store::meta(const std::string& key) {
  Stmt q(*this, "SELECT value FROM meta WHERE key = ?");
  q.bind(key);
  auto r = q.step();
  if (!r) return std::unexpected(r.error());
  return *r ? q.text(0) : std::string();
}

Result<> Store::set_meta(const std::string& key, const std::string& value) {
  Stmt q(*this, "INSERT INTO meta(key, value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  q.bind(key).bind(value);
  return q.run();
}

// Looking and creating share one transaction, so the value returned is the one that was stored.
Result<std::string> Store::secret(const std::string& key) {
  Transaction tx(*this, "secret");
  if (!tx.begun()) return std::unexpected(tx.begun().error());
  auto have = meta(key);
  // Passes on a read error or the existing secret; nothing has been written, so there is nothing
  // to commit.
  if (!have || !have->empty()) return have;
  auto fresh = random_hex(32);
  if (!fresh) return fresh;
  auto r = set_meta(key, *fresh);
  // Commits only after a successful write, and the secret is handed out only after a successful
  // commit.
  if (r) r = tx.commit();
  if (!r) return std::unexpected(r.error());
  return fresh;
}

}  // namespace tessaro::localcloud
