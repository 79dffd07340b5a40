// The store across versions and crashes, against the real program: a data folder made before
// the schema was versioned opens with its records, and a kill -9 between two writes of a step
// leaves a folder that starts again and serves the same data.
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "localcloud/local_service.h"
#include "localcloud/spoken_song.h"
#include "localcloud/store/schema.h"

namespace tessaro::testing {
namespace {

namespace fs = std::filesystem;

// Rows of a query as text, read with a connection of our own.
std::vector<std::vector<std::string>> query(const fs::path& db_file, const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  sqlite3* db = nullptr;
  // Opens read-write but without the create flag, so a missing database is reported as a failure
  // instead of turning into a new empty one. Write access matters after a kill: the first reader
  // may have to recover the write-ahead log or roll back a journal.
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << db_file << ": " << sqlite3_errmsg(db);
    // SQLite usually hands back a handle even when the open fails. It carries the error message
    // and still has to be closed; closing a null handle does nothing.
    sqlite3_close(db);
    return out;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    // A statement that doesn't compile fails the test but still falls through to the cleanup
    // below, because finalizing the null `st` is a no-op. The caller then gets no rows.
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  } else {
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        // The column text belongs to SQLite and lasts only until the next step or finalize, so it
        // is copied into the row. A NULL column gives a null pointer, which becomes "", so callers
        // can't tell NULL from empty text.
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        row.push_back(p ? p : "");
      }
      out.push_back(std::move(row));
    }
  }
  // The statement goes before the connection: sqlite3_close refuses to close while a statement is
  // still open.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

std::string one(const fs::path& db_file, const std::string& sql) {
  auto rows = query(db_file, sql);
  // No rows, like a failed query, gives "". Comparing against "0" or "1" therefore still fails
  // when the table is missing, rather than passing as a count of nothing.
  return rows.empty() || rows[0].empty() ? "" : rows[0][0];
}

// Runs a script of several statements on a short-lived connection. Unlike query(), it creates the
// database when there is none, which is how make_legacy_folder() gets its file. Execution stops at
// the first statement that fails, and those before it stay committed unless the script opens a
// transaction.
void exec(const fs::path& db_file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_file.c_str(), &db), SQLITE_OK);
  char* msg = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
  // EXPECT rather than ASSERT, because ASSERT would return here and skip freeing the message and
  // closing the connection. `msg` stays null on success, hence the guard before printing it.
  EXPECT_EQ(rc, SQLITE_OK) << (msg ? msg : "") << "\n" << sql;
  sqlite3_free(msg);
  sqlite3_close(db);
}

// The tables as the program made them before it recorded a schema version: `serve` created
// all of these, `key` only the core ones (up to lyrics).
constexpr const char* kCoreTables = R"sql(
PRAGMA journal_mode=WAL;
CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE plans(
  id INTEGER PRIMARY KEY, name TEXT UNIQUE NOT NULL, max_song_minutes INTEGER NOT NULL,
  credits INTEGER NOT NULL, daily_song_limit INTEGER NOT NULL,
  instrumental_allowance INTEGER NOT NULL);
CREATE TABLE users(
  id INTEGER PRIMARY KEY, email TEXT UNIQUE NOT NULL, plan_id INTEGER NOT NULL REFERENCES plans(id),
  credits INTEGER NOT NULL, disabled INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL);
CREATE TABLE api_keys(
  id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id),
  key_hash TEXT UNIQUE NOT NULL, prefix TEXT NOT NULL, revoked INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL);
CREATE TABLE uploads(
  id TEXT PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id), file_name TEXT NOT NULL,
  content_type TEXT NOT NULL, size_bytes INTEGER NOT NULL, file_hash TEXT NOT NULL,
  duration_hint REAL NOT NULL, state TEXT NOT NULL, created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL, last_seen INTEGER NOT NULL);
CREATE TABLE jobs(
  id TEXT PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id),
  upload_id TEXT UNIQUE NOT NULL REFERENCES uploads(id), file_hash TEXT NOT NULL,
  client_source TEXT NOT NULL, model_id TEXT NOT NULL, language_code TEXT NOT NULL,
  status TEXT NOT NULL, cached INTEGER NOT NULL, duration_seconds REAL NOT NULL,
  result_json TEXT NOT NULL, error_code TEXT NOT NULL, error_message TEXT NOT NULL,
  requires_review INTEGER NOT NULL, retry_allowed INTEGER NOT NULL, fault_json TEXT NOT NULL,
  created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE INDEX jobs_by_hash ON jobs(file_hash, status);
CREATE TABLE usage(
  id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id), job_id TEXT NOT NULL,
  kind TEXT NOT NULL, client_source TEXT NOT NULL, seconds REAL NOT NULL,
  credits INTEGER NOT NULL, day TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE INDEX usage_by_day ON usage(user_id, day, kind);
CREATE TABLE lyrics(
  file_hash TEXT PRIMARY KEY, text TEXT NOT NULL, updated_at INTEGER NOT NULL);
)sql";

// Appended to kCoreTables when the folder is to look as `serve` left it. The first test expects
// these four tables after an opening in either case, so in a folder made by `key` the program has
// to add them itself.
constexpr const char* kServedTables = R"sql(
CREATE TABLE oauth_codes(
  code_hash TEXT PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id), challenge TEXT NOT NULL,
  redirect_uri TEXT NOT NULL, expires_at INTEGER NOT NULL, used INTEGER NOT NULL DEFAULT 0);
CREATE TABLE words(
  id TEXT PRIMARY KEY, word TEXT UNIQUE NOT NULL, category TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE feedback(
  id TEXT PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id), message TEXT NOT NULL,
  screen TEXT NOT NULL, platform TEXT NOT NULL, arch TEXT NOT NULL, build_type TEXT NOT NULL,
  metadata_json TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE instrumental_pieces(
  id TEXT PRIMARY KEY, upload_id TEXT NOT NULL REFERENCES uploads(id),
  user_id INTEGER NOT NULL REFERENCES users(id), start_us INTEGER NOT NULL, end_us INTEGER NOT NULL,
  status TEXT NOT NULL, piece_start REAL NOT NULL, piece_end REAL NOT NULL, core_start REAL NOT NULL,
  core_end REAL NOT NULL, error TEXT NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL,
  UNIQUE(upload_id, start_us, end_us));
CREATE INDEX instrumental_pieces_by_status ON instrumental_pieces(status);
)sql";

// The database gets only the hash of this key and the prefix 'tsk_7777'; the plain text goes into
// the api-key file. The two must agree, or requests made with the key would not match the stored
// row.
const std::string kLegacyKey = "tsk_" + std::string(48, '7');

// A data folder as the unversioned program left it: a user with a key, a finished job, a
// lowered plan, known lyrics and the signing secrets.
void make_legacy_folder(const fs::path& dir, bool served) {
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  const auto db = dir / "localcloud.db";
  // Nothing here sets user_version, so it keeps SQLite's default of 0, the mark of an unversioned
  // folder. The WAL mode set by the core script is stored in the database file and applies to
  // later connections too.
  exec(db, std::string(kCoreTables) + (served ? kServedTables : ""));
  // One hash shared by the upload, the job and the lyrics, so the three rows speak of the same
  // song.
  const std::string hash(64, 'a');
  // Rows go in parents first: plan, user, then what refers to them. Most inserts name no columns,
  // so their values follow the column order of the tables above and must change with it. The
  // numbers agree with each other: the plan's 600 credits less the 10 in the usage row leave the
  // user 590, and 1700000000 falls on 2023-11-14 in UTC. The five arguments fill the `%s` marks in
  // order: key hash, three times the song hash, upload secret.
  exec(db, format(R"sql(
INSERT INTO plans VALUES(1, 'local', 7, 600, 100, 50);
INSERT INTO users VALUES(1, 'local@tessaro.localhost', 1, 590, 0, 1700000000);
INSERT INTO api_keys(user_id, key_hash, prefix, created_at) VALUES(1, '%s', 'tsk_7777', 1700000000);
INSERT INTO uploads VALUES('up_old', 1, 'old.mp3', 'audio/mpeg', 10, '%s', 2, 'started', 1700000000, 1700000900, 1700000000);
INSERT INTO jobs VALUES('job_old', 1, 'up_old', '%s', 'cli', 'scribe_v2', 'en', 'completed', 0, 2.5,
  '{"resultText":"kept words","words":[{"word":"kept","start":0.5,"end":0.9,"confidence":0.8}]}',
  '', '', 0, 0, '', 1700000000, 1700000010);
INSERT INTO usage(user_id, job_id, kind, client_source, seconds, credits, day, created_at)
  VALUES(1, 'job_old', 'transcription', 'cli', 2.5, 10, '2023-11-14', 1700000000);
INSERT INTO lyrics VALUES('%s', 'known words', 1700000000);
INSERT INTO meta VALUES('upload_secret', '%s');
)sql",
                  {hex_encode(sha256(kLegacyKey)), hash, hash, hash, std::string(64, 'b')}));
  // The file ends in a newline, while the first test expects api_key() to return the key without
  // it.
  ASSERT_TRUE(replace_file(dir / "api-key", kLegacyKey + "\n", 0600));
}

TEST(LocalServiceStore, AnUnversionedFolderOpensWithItsRecords) {
  for (bool served : {false, true}) {
    SCOPED_TRACE(served ? "made by serve" : "made by key");
    TempDir tmp;
    make_legacy_folder(tmp / "data", served);
    const auto db = tmp / "data" / "localcloud.db";
    // Guards the fixture itself: if the folder already had a version, the rest would pass without
    // testing the upgrade.
    ASSERT_EQ(one(db, "PRAGMA user_version"), "0");

    LocalService svc(tmp / "data");
    auto r = svc.start();
    ASSERT_TRUE(r) << r.error().text();
    // Getting the old key back shows that the opening kept the existing account instead of issuing
    // a new key.
    EXPECT_EQ(svc.api_key(), kLegacyKey);
    auto job = svc.api("GET", "/api/protected/transcribe/status?jobId=job_old", kLegacyKey);
    ASSERT_EQ(job.status, 200) << job.body;
    // These values exist only inside the old row's result_json, so they show that the stored
    // result is still read after the upgrade.
    EXPECT_EQ(job.json_body().value("resultText", ""), "kept words");
    EXPECT_EQ(job.json_body()["words"].size(), 1u);
    auto limits = svc.api("GET", "/api/protected/limits", kLegacyKey);
    ASSERT_EQ(limits.status, 200) << limits.body;
    // 7 minutes and 590 credits are the values inserted by hand. A seed that overwrote the
    // existing plan or user would show up here.
    EXPECT_EQ(limits.json_body().value("maxSongMinutes", 0), 7);
    EXPECT_EQ(limits.json_body().value("credits", 0), 590);
    EXPECT_TRUE(svc.stop().success()) << svc.stderr_text();

    // The database is read directly only after the service has stopped. The expected version comes
    // from the program's own schema_version(), so adding a schema step needs no edit here.
    EXPECT_EQ(one(db, "PRAGMA user_version"), std::to_string(localcloud::schema_version()));
    // The old secret must survive the opening; a fresh one would differ from the 64 b's.
    EXPECT_EQ(one(db, "SELECT value FROM meta WHERE key = 'upload_secret'"), std::string(64, 'b'));
    EXPECT_EQ(one(db, "SELECT COUNT(*) FROM users"), "1");
    for (const char* table : {"oauth_codes", "words", "feedback", "instrumental_pieces"}) {
      EXPECT_EQ(one(db, format("SELECT COUNT(*) FROM sqlite_master WHERE name = '%s'", {table})), "1") << table;
    }
  }
}

TEST(LocalServiceStore, AFolderFromANewerProgramIsRefused) {
  TempDir tmp;
  make_legacy_folder(tmp / "data", true);
  // One above the version this program knows is the smallest number that has to be refused, and
  // adding to schema_version() keeps it so as the schema grows.
  exec(tmp / "data" / "localcloud.db", format("PRAGMA user_version = %d", {localcloud::schema_version() + 1}));
  LocalService svc(tmp / "data");
  auto r = svc.start();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("newer than this program"), std::string::npos) << r.error().text();
}

// Starts the program so that it kills itself at `point`; true when it died that way.
bool crash_at(const fs::path& dir, const std::string& point) {
  // Death is seen as a failed start(), so this suits only points reached before the service is up,
  // such as the seeding ones. The start:N points lie inside a request, and the test for them
  // drives the service itself.
  LocalService svc(dir, {"--crash-at", point});
  auto r = svc.start();
  if (r) return false;  // it started, so the point was never reached
  return true;
}

TEST(LocalServiceStore, ACrashWhileSeedingLeavesAFolderThatSeedsAgain) {
  // The seed writes the plan, the user and the key; the secrets come next, one write each.
  for (const char* point : {"seed:1", "seed:2", "seed:3", "secret:1"}) {
    SCOPED_TRACE(point);
    TempDir tmp;
    ASSERT_TRUE(crash_at(tmp / "data", point));
    // Same folder, this time without a crash point: the second start has to finish what the first
    // one left.
    LocalService svc(tmp / "data");
    auto r = svc.start();
    ASSERT_TRUE(r) << r.error().text();
    const std::string key = svc.api_key();
    // A 200 needs the key handed out by the service to match the one in the database, so a crash
    // between storing one and the other must not leave them apart.
    auto limits = svc.api("GET", "/api/protected/limits", key);
    EXPECT_EQ(limits.status, 200) << limits.body;
    EXPECT_TRUE(svc.stop().success()) << svc.stderr_text();
    const auto db = tmp / "data" / "localcloud.db";
    // Exactly one row each: 0 would mean a half-made seed was taken for a finished one, 2 that the
    // second start seeded on top of the first.
    for (const char* table : {"plans", "users", "api_keys"}) {
      EXPECT_EQ(one(db, format("SELECT COUNT(*) FROM %s", {table})), "1") << table;
    }
    // Counts names rather than rows, so 2 means that both secrets exist. After secret:1 the
    // account is already there and the second start still has to supply what is missing.
    EXPECT_EQ(one(db, "SELECT COUNT(DISTINCT key) FROM meta WHERE key IN ('upload_secret', 'auth_secret')"), "2");
  }
}

// Shared by the crashed, the repeated and the second repeated start, so that the three requests
// are identical and only the state of the folder can change the answer.
json start_body(const std::string& upload_id) {
  return {{"uploadId", upload_id}, {"clientSource", "cli"}, {"modelId", "scribe_v2"}, {"languageCode", "en"}};
}

TEST(LocalServiceStore, ACrashWhileStartingAJobChargesOnceOrNotAtAll) {
  TempDir tmp;
  const auto ready = tmp / "ready";
  // Declared outside the block because each copied folder holds the same key and the same upload,
  // and the cases below use both.
  std::string key, upload_id;
  {
    // One uploaded song, waiting for its start.
    LocalService svc(ready);
    ASSERT_TRUE(svc.start());
    key = svc.api_key();
    make_bed(tmp / "song.mp3", 2, 0.5);
    const std::string bytes = read_text(tmp / "song.mp3");
    // Size and hash are computed from the very bytes that are uploaded next, so the announcement
    // and the content agree.
    auto p = svc.api("POST", "/api/protected/transcribe/prepare", key,
                     {{"fileName", "song.mp3"}, {"contentType", "audio/mpeg"}, {"sizeBytes", bytes.size()},
                      {"file_hash", hex_encode(sha256(bytes))}});
    ASSERT_EQ(p.status, 200) << p.body;
    upload_id = p.json_body().value("uploadId", "");
    ASSERT_EQ(svc.put(p.json_body().value("uploadUrl", ""), "audio/mpeg", bytes).status, 200);
    // The folder is copied as plain files below, so the service must have shut down first; copying
    // a database in use could catch it in the middle of a write.
    ASSERT_TRUE(svc.stop().success());
  }
  const std::string credits_before = one(ready / "localcloud.db", "SELECT credits FROM users");

  // The start step charges (usage row, credits), makes the job and marks the upload started.
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    const auto dir = tmp / format("case-%d", {n});
    // Each crash point gets its own copy of the prepared folder, so no case sees what an earlier
    // one charged or changed.
    fs::copy(ready, dir, fs::copy_options::recursive);
    {
      LocalService svc(dir, {"--crash-at", format("start:%d", {n})});
      // The start must succeed here, unlike in crash_at(): the crash waits for the start request.
      ASSERT_TRUE(svc.start());
      // Set before the request that crashes and again on the restarted service, so both attempts
      // run under the same fault.
      ASSERT_EQ(svc.control("POST", "/control/faults", {{"endpoint", "job"}, {"kind", "stall"}}).status, 200);
      auto s = svc.api("POST", "/api/protected/transcribe/start", key, start_body(upload_id));
      // Status 0 stands for no HTTP answer. Any real status would mean the program outlived the
      // crash point.
      EXPECT_EQ(s.status, 0) << "the program was to die before answering: " << s.body;
      EXPECT_FALSE(svc.stop().success());
    }
    const auto db = dir / "localcloud.db";
    // Whichever write the crash falls on, the balance is unchanged and both tables are empty. The
    // writes of the step therefore have to be one transaction: a usage row without a job, or
    // lowered credits without either, would fail here.
    EXPECT_EQ(one(db, "SELECT credits FROM users"), credits_before);
    EXPECT_EQ(one(db, "SELECT COUNT(*) FROM usage"), "0");
    EXPECT_EQ(one(db, "SELECT COUNT(*) FROM jobs"), "0");

    LocalService svc(dir);
    ASSERT_TRUE(svc.start());
    ASSERT_EQ(svc.control("POST", "/control/faults", {{"endpoint", "job"}, {"kind", "stall"}}).status, 200);
    auto s = svc.api("POST", "/api/protected/transcribe/start", key, start_body(upload_id));
    // The upload must still count as waiting after the crash, or this second attempt would be
    // turned away.
    ASSERT_EQ(s.status, 200) << s.body;
    const std::string job = s.json_body().value("jobId", "");
    auto st = svc.api("GET", "/api/protected/transcribe/status?jobId=" + job, key);
    EXPECT_EQ(st.status, 200) << st.body;
    // Asked again, the start answers with the same job and charges nothing more.
    auto again = svc.api("POST", "/api/protected/transcribe/start", key, start_body(upload_id));
    EXPECT_EQ(again.json_body().value("jobId", ""), job) << again.body;
    EXPECT_TRUE(svc.stop().success()) << svc.stderr_text();
    // Three start requests were made in this folder: one that crashed, one that worked and one
    // repeat. Together they leave one usage row and one job.
    EXPECT_EQ(one(db, "SELECT COUNT(*) FROM usage"), "1");
    EXPECT_EQ(one(db, "SELECT COUNT(*) FROM jobs"), "1");
    EXPECT_EQ(one(db, "SELECT state FROM uploads"), "started");
    // Compared as numbers, since as text "90" would sort after "100". Only a drop is required, so
    // the test doesn't depend on the price of a song.
    EXPECT_LT(std::stoll(one(db, "SELECT credits FROM users")), std::stoll(credits_before));
  }
}

}  // namespace
}  // namespace tessaro::testing
