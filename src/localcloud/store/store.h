#pragma once
// The local service's records in one SQLite file: plans, users, API keys (hashed), uploads,
// jobs, usage and known lyrics. Every method is safe to call from any thread; a change of
// more than one statement runs in a Transaction (transaction.h).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

struct sqlite3;

namespace tessaro::localcloud {

struct Plan {
  int64_t id = 0;
  std::string name;
  int max_song_minutes = 10;
  int64_t credits = 600;           // minutes of audio granted to a new user
  int daily_song_limit = 100;
  int instrumental_allowance = 50; // instrumental pieces per day
};

struct User {
  int64_t id = 0;
  std::string email;
  int64_t plan_id = 0;
  int64_t credits = 0;  // minutes of audio left
  bool disabled = false;
};

enum class KeyState { Unknown, Revoked, Valid };

struct KeyLookup {
  KeyState state = KeyState::Unknown;
  User user;
};

struct Upload {
  std::string id;
  int64_t user_id = 0;
  std::string file_name;
  std::string content_type;
  int64_t size_bytes = 0;
  std::string file_hash;
  double duration_hint = 0;
  std::string state;  // "waiting", "granted", "uploaded", "started"
  int64_t created_at = 0;
  int64_t expires_at = 0;
  int64_t last_seen = 0;
  // An uploaded upload holds its slot until then; a start that is refused, or a client that
  // never starts it, must not keep capacity from everyone else.
  int64_t slot_until = 0;
};

struct Job {
  std::string id;
  int64_t user_id = 0;
  std::string upload_id;
  std::string file_hash;
  std::string client_source;
  std::string model_id;
  std::string language_code;
  std::string status;  // "queued", "processing", "completed", "failed"
  bool cached = false;
  double duration_seconds = 0;
  std::string result_json;  // {"resultText": ..., "words": [...]}
  std::string error_code;
  std::string error_message;
  bool requires_review = false;
  bool retry_allowed = false;
  std::string fault_json;  // a scripted outcome from the control API
  int64_t created_at = 0;
  int64_t updated_at = 0;
};

class Store {
 public:
  static Result<std::unique_ptr<Store>> open(const std::filesystem::path& file);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Creates the default plan and the local user with one key on a fresh store, in one
  // transaction. The new key in the clear (the only moment it exists outside its hash) goes
  // to keep_key before the commit, so a store is never seeded with a key nobody holds. False
  // when the store was already seeded.
  Result<bool> seed(int64_t now, const std::function<Result<>(const std::string& key)>& keep_key);
  Result<User> local_user();

  // API keys: only their SHA-256 is stored.
  Result<std::string> create_key(int64_t user_id, int64_t now);
  Result<KeyLookup> find_key(const std::string& key);
  Result<bool> revoke_key(const std::string& key);

  Result<Plan> plan_of(const User& u);
  Result<> update_plan(const Plan& p);
  Result<> set_user_credits(int64_t user_id, int64_t credits);
  Result<> set_user_disabled(int64_t user_id, bool disabled);

  Result<> insert_upload(const Upload& u);
  Result<std::optional<Upload>> find_upload(const std::string& id);
  Result<> update_upload(const Upload& u);
  // Uploads holding a slot: granted and not expired, or uploaded, not yet started and within
  // their hold. A hold ending more than `hold_seconds` after now was set on a clock that has
  // since gone back (the service clock's offset does not survive a restart) and counts as over.
  Result<int64_t> count_active_uploads(int64_t now, int64_t hold_seconds);
  // Gives back the slot of an upload that is still "uploaded".
  Result<> release_slot(const std::string& upload_id);
  // Waiting uploads seen since `since`, oldest first.
  Result<std::vector<std::string>> waiting_uploads(int64_t since);

  Result<> insert_job(const Job& j);
  Result<std::optional<Job>> find_job(const std::string& id);
  Result<std::optional<Job>> find_job_by_upload(const std::string& upload_id);
  Result<std::optional<Job>> completed_job_for_hash(const std::string& file_hash);
  // The user's queued or processing job of this upload or of the same file, oldest first.
  Result<std::optional<Job>> unfinished_job_for(int64_t user_id, const std::string& upload_id,
                                                const std::string& file_hash);
  Result<> update_job(const Job& j);
  Result<std::vector<std::string>> unfinished_jobs();
  Result<int64_t> count_jobs_in(const std::vector<std::string>& statuses);

  // Starting a job charges the user: one usage row and the credits taken, together.
  Result<> record_usage(int64_t user_id, const std::string& job_id, const std::string& kind,
                        const std::string& client_source, double seconds, int64_t credits,
                        const std::string& day, int64_t now);
  Result<int64_t> songs_on_day(int64_t user_id, const std::string& day);

  Result<> set_lyrics(const std::string& file_hash, const std::string& text, int64_t now);
  Result<std::optional<std::string>> lyrics_for(const std::string& file_hash);

  Result<std::string> meta(const std::string& key);  // empty when absent
  Result<> set_meta(const std::string& key, const std::string& value);
  // The data folder's secret kept under `key` in meta: 32 random bytes in hex, made on first use.
  Result<std::string> secret(const std::string& key);

  // Test-only: the process kills itself (SIGKILL) right after the n-th write of the named
  // transaction step, so a test can check what a crash at that point leaves behind.
  void set_crash_point(std::string step, int n);

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  // Called after each write statement of an open transaction.
  void wrote();

  sqlite3* db_;
  std::recursive_mutex mu_;  // one statement, or one transaction, at a time on the connection
  int depth_ = 0;            // open transactions (savepoints included) of the lock holder
  std::string step_;         // the outermost transaction's step
  int writes_ = 0;           // writes so far in it
  std::string crash_step_;
  int crash_after_ = 0;
  friend class Stmt;
  friend class Transaction;
};

std::string key_hash(const std::string& key);

}  // namespace tessaro::localcloud
