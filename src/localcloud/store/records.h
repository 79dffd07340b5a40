#pragma once
// Records of the account families (sign-in codes, the word list, feedback, billing reads),
// kept in the service's one SQLite file next to the core tables of store.h.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "localcloud/store/store.h"
#include "localcloud/engines/wordlist.h"

namespace tessaro::localcloud {

// Adds any listed word the words table lacks.
Result<> seed_words(Store& st, const std::vector<ListedWord>& words, int64_t now);

// A user with the creation time that the user record shows.
struct UserRow {
  User user;
  int64_t created_at = 0;
};
Result<std::optional<UserRow>> find_user(Store& st, int64_t user_id);

// One-time sign-in codes: only the code's hash is kept, with the PKCE challenge and the
// redirect address it was issued for.
struct OAuthCode {
  int64_t user_id = 0;
  std::string challenge;
  std::string redirect_uri;
  int64_t expires_at = 0;
};
Result<> insert_oauth_code(Store& st, const std::string& code, const OAuthCode& c);
// Takes the code (it can be used once): its record, or nothing when unknown or already used.
Result<std::optional<OAuthCode>> take_oauth_code(Store& st, const std::string& code);

struct WordRow {
  std::string id;
  std::string word;
  std::string category;
  int64_t created_at = 0;
};
Result<int64_t> count_words(Store& st);
Result<std::vector<WordRow>> words_page(Store& st, int64_t offset, int64_t limit);
Result<std::vector<WordRow>> all_words(Store& st, bool with_alcohol);

struct Feedback {
  std::string id;
  int64_t user_id = 0;
  std::string message;
  std::string screen;
  std::string platform, arch, build_type;
  std::string metadata_json;
  int64_t created_at = 0;
};
Result<> insert_feedback(Store& st, const Feedback& f);
Result<std::vector<Feedback>> feedback_of(Store& st, int64_t user_id);

struct UsageRow {
  int64_t id = 0;
  std::string job_id;
  std::string kind;
  std::string client_source;
  double seconds = 0;
  int64_t credits = 0;
  int64_t created_at = 0;
  std::string file_name;
  bool cached = false;
};
Result<std::vector<UsageRow>> usage_page(Store& st, int64_t user_id, int64_t offset, int64_t limit);
Result<int64_t> count_usage(Store& st, int64_t user_id);
Result<double> seconds_used(Store& st, int64_t user_id);

// Whether `key` is a live (unrevoked) key of the user.
Result<bool> key_is_live(Store& st, int64_t user_id, const std::string& key);
// Revokes every key of the user except `keep`.
Result<> revoke_other_keys(Store& st, int64_t user_id, const std::string& keep);

}  // namespace tessaro::localcloud
