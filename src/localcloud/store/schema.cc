#include "localcloud/store/schema.h"

#include <array>
#include <string>

#include "base/text.h"

namespace tessaro::localcloud {

namespace {

// Step 1 is the layout the service had before it recorded versions: the core tables, the
// account families' tables and the instrumental pieces, each once created on start by the
// file that used it. Every statement is IF NOT EXISTS, so an unversioned folder keeps its
// rows and gains whatever tables it had not made yet.
constexpr const char* kStep1 = R"sql(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS plans(
  id INTEGER PRIMARY KEY, name TEXT UNIQUE NOT NULL, max_song_minutes INTEGER NOT NULL,
  credits INTEGER NOT NULL, daily_song_limit INTEGER NOT NULL,
  instrumental_allowance INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS users(
  id INTEGER PRIMARY KEY, email TEXT UNIQUE NOT NULL, plan_id INTEGER NOT NULL REFERENCES plans(id),
  credits INTEGER NOT NULL, disabled INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS api_keys(
  id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id),
  key_hash TEXT UNIQUE NOT NULL, prefix TEXT NOT NULL, revoked INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS uploads(
  id TEXT PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id), file_name TEXT NOT NULL,
  content_type TEXT NOT NULL, size_bytes INTEGER NOT NULL, file_hash TEXT NOT NULL,
  duration_hint REAL NOT NULL, state TEXT NOT NULL, created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL, last_seen INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS jobs(
  id TEXT PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id),
  upload_id TEXT UNIQUE NOT NULL REFERENCES uploads(id), file_hash TEXT NOT NULL,
  client_source TEXT NOT NULL, model_id TEXT NOT NULL, language_code TEXT NOT NULL,
  status TEXT NOT NULL, cached INTEGER NOT NULL, duration_seconds REAL NOT NULL,
  result_json TEXT NOT NULL, error_code TEXT NOT NULL, error_message TEXT NOT NULL,
  requires_review INTEGER NOT NULL, retry_allowed INTEGER NOT NULL, fault_json TEXT NOT NULL,
  created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS jobs_by_hash ON jobs(file_hash, status);
CREATE TABLE IF NOT EXISTS usage(
  id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id), job_id TEXT NOT NULL,
  kind TEXT NOT NULL, client_source TEXT NOT NULL, seconds REAL NOT NULL,
  credits INTEGER NOT NULL, day TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS usage_by_day ON usage(user_id, day, kind);
CREATE TABLE IF NOT EXISTS lyrics(
  file_hash TEXT PRIMARY KEY, text TEXT NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS oauth_codes(
  code_hash TEXT PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id), challenge TEXT NOT NULL,
  redirect_uri TEXT NOT NULL, expires_at INTEGER NOT NULL, used INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS words(
  id TEXT PRIMARY KEY, word TEXT UNIQUE NOT NULL, category TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS feedback(
  id TEXT PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id), message TEXT NOT NULL,
  screen TEXT NOT NULL, platform TEXT NOT NULL, arch TEXT NOT NULL, build_type TEXT NOT NULL,
  metadata_json TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS instrumental_pieces(
  id TEXT PRIMARY KEY, upload_id TEXT NOT NULL REFERENCES uploads(id),
  user_id INTEGER NOT NULL REFERENCES users(id), start_us INTEGER NOT NULL, end_us INTEGER NOT NULL,
  status TEXT NOT NULL, piece_start REAL NOT NULL, piece_end REAL NOT NULL, core_start REAL NOT NULL,
  core_end REAL NOT NULL, error TEXT NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL,
  UNIQUE(upload_id, start_us, end_us));
CREATE INDEX IF NOT EXISTS instrumental_pieces_by_status ON instrumental_pieces(status);
)sql";

// Step 2: the moment an uploaded upload gives its slot back. Uploads left "uploaded" by an
// older program get 0, so the slots they held for good are free at once; a start does not
// need its slot, so a client still coming loses nothing.
constexpr const char* kStep2 = R"sql(
ALTER TABLE uploads ADD COLUMN slot_until INTEGER NOT NULL DEFAULT 0;
)sql";

// A new version appends its step here; a step never changes once released.
constexpr std::array kSteps = {kStep1, kStep2};

Error sql_error(sqlite3* db, std::string_view what) {
  return Error(format("store: %s: %s", {what, sqlite3_errmsg(db)}));
}

Result<int> user_version(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr) != SQLITE_OK) {
    return fail(sql_error(db, "reading the schema version"));
  }
  int v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
  sqlite3_finalize(st);
  if (v < 0) return fail(sql_error(db, "reading the schema version"));
  return v;
}

Result<> run(sqlite3* db, const std::string& sql, std::string_view what) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    Error e(format("store: %s: %s", {what, msg ? msg : sqlite3_errmsg(db)}));
    sqlite3_free(msg);
    return fail(e);
  }
  return {};
}

}  // namespace

int schema_version() { return static_cast<int>(kSteps.size()); }

Result<> migrate(sqlite3* db) {
  // Outside any transaction: SQLite ignores both inside one.
  if (auto r = run(db, "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;", "setting up the connection"); !r) return r;
  auto have = user_version(db);
  if (!have) return std::unexpected(have.error());
  if (*have > schema_version()) {
    return fail(format("store: the data folder has schema version %d, newer than this program's %d; "
                       "use the program that made it",
                       {*have, schema_version()}));
  }
  for (int v = *have + 1; v <= schema_version(); ++v) {
    const std::string what = format("upgrading the schema to version %d", {v});
    if (auto r = run(db, "BEGIN IMMEDIATE", what); !r) return r;
    auto r = run(db, format("%s\nPRAGMA user_version = %d;", {kSteps[static_cast<size_t>(v - 1)], v}), what);
    if (r) r = run(db, "COMMIT", what);
    if (!r) {
      // The step's own error is the one worth reporting; a failed ROLLBACK means SQLite
      // has rolled back already.
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      return r;
    }
  }
  return {};
}

}  // namespace tessaro::localcloud
