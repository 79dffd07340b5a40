// Record collections the interface reads and writes: the word list ("words", page by page, and
// the alcohol-excluded list behind the API key) and feedback records.
#include "base/crypto.h"
#include "base/text.h"
#include "base/utc_time.h"
#include "localcloud/server/auth.h"
#include "localcloud/server/http_util.h"
#include "localcloud/server/service.h"
#include "localcloud/store/records.h"
#include "localcloud/engines/wordlist.h"

namespace tessaro::localcloud {

namespace {

using Req = httplib::Request;
using Res = httplib::Response;

// Serves the stored word list and the users' feedback as JSON. Registration seeds the words, reads
// the token secret and hands a copy of it to the collection handlers. A request is authenticated
// first, then its parameters or body are checked, then the store is called and its rows are turned
// into JSON. The collection routes report failures through record_error, while the protected word
// route uses refuse, so its clients see another error shape.
constexpr int64_t kMaxPerPage = 500;
constexpr int64_t kDefaultPerPage = 30;
constexpr size_t kMaxFeedbackChars = 5000;

// A positive integer query parameter, the default when absent; nothing when malformed.
std::optional<int64_t> positive_param(const Req& req, const char* name, int64_t dflt) {
  // Zero has to end as nothing too: page 0 with 30 per page would give the offset -30.
  auto n = count_param(req, name, dflt);
  return n && *n >= 1 ? n : std::nullopt;
}

// Just these four spellings count. An absent parameter reads as an empty string and is false, as
// is "yes".
bool truthy(const std::string& v) { return v == "1" || v == "true" || v == "True" || v == "TRUE"; }

// Both times come from created_at, so "updated" does not show a later change.
json word_record(const WordRow& w) {
  return {{"collectionId", "pbc_words"}, {"collectionName", "words"}, {"id", w.id},
          {"word", w.word},             {"category", w.category},    {"created", utc_text(w.created_at, UtcForm::Spaced)},
          {"updated", utc_text(w.created_at, UtcForm::Spaced)}};
}

// Counts characters, not bytes, so a message of 5000 accented letters is not cut short.
size_t utf8_length(const std::string& s) {
  size_t n = 0;
  // UTF-8 continuation bytes look like 10xxxxxx and are skipped, so a character counts once, at
  // its first byte: "é" is C3 A9 and adds 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// A missing key and a value that is not a string both give an empty string, so callers cannot tell
// them apart. The contains test must come first, because operator[] on a const json needs the key
// to exist.
std::string optional_text(const json& b, const char* key) {
  return b.contains(key) && b[key].is_string() ? b[key].get<std::string>() : std::string();
}

// Both the create and the list route build their answer here, so the shapes agree. Metadata is
// kept as text in the store; text that does not parse becomes an empty object, so one bad row does
// not fail a whole list.
json feedback_record(const Feedback& f) {
  auto metadata = parse_json(f.metadata_json);
  return {{"collectionId", "pbc_feedback"},
          {"collectionName", "feedback"},
          {"id", f.id},
          {"user", record_id_of(f.user_id)},
          {"message", f.message},
          {"screen", f.screen},
          {"platform", f.platform},
          {"arch", f.arch},
          {"build_type", f.build_type},
          {"metadata", metadata ? *metadata : json::object()},
          {"created", utc_text(f.created_at, UtcForm::Spaced)},
          {"updated", utc_text(f.created_at, UtcForm::Spaced)}};
}

}  // namespace

void add_records_routes(Service& s) {
  // A failed seed is logged and registration goes on, so the service still starts.
  if (auto r = seed_words(s.store(), word_list(), s.now()); !r) s.log("the word list was not stored: " + r.error().text());
  // Read once and captured by value below, since this local is gone by the time a request arrives.
  auto secret_or = auth_secret(s.store());
  const std::string secret = secret_or ? *secret_or : std::string();

  s.route(Method::Get, "/api/collections/words/records", "words", [&s, secret](const Req& req, Res& res) {
    if (!authenticate_token(s, secret, req, res, TokenForm::Raw)) return;
    auto page = positive_param(req, "page", 1);
    auto per_page = positive_param(req, "perPage", kDefaultPerPage);
    if (!page || !per_page) return record_error(res, 400, "Invalid page or perPage value.");
    *per_page = std::min(*per_page, kMaxPerPage);
    // Pages count from 1, so page 3 with 30 per page starts at (3 - 1) * 30 = 60. The offset uses
    // the lowered page size: perPage=1000 becomes 500, and page 2 then starts at 500, leaving no
    // gap after page 1.
    auto items = words_page(s.store(), (*page - 1) * *per_page, *per_page);
    if (!items) return record_error(res, 500, "Something went wrong while processing your request.");
    json list = json::array();
    for (const auto& w : *items) list.push_back(word_record(w));
    // With skipTotal set, the count query is not run and both figures stay -1, meaning not
    // counted.
    int64_t total = -1, pages = -1;
    if (!truthy(req.get_param_value("skipTotal"))) {
      auto n = count_words(s.store());
      if (!n) return record_error(res, 500, "Something went wrong while processing your request.");
      total = *n;
      // Rounds up: 61 words at 30 per page give (61 + 29) / 30 = 3 pages, and no words give 0. The
      // divisor is at least 1 because positive_param refused anything lower.
      pages = (total + *per_page - 1) / *per_page;
    }
    send_json(res, 200,
              {{"page", *page}, {"perPage", *per_page}, {"totalItems", total}, {"totalPages", pages}, {"items", list}});
  });

  s.route(Method::Get, "/api/protected/words", "protected-words", [&s](const Req& req, Res& res) {
    auto user = authenticate(s, req, res);
    if (!user) return;
    const std::string flag = to_lower(req.get_param_value("flag_alcohol_references"));
    // Leaving words out takes an explicit "false" or "0", in upper or lower case. An absent or
    // different value keeps the full list.
    const bool exclude = flag == "false" || flag == "0";
    auto words = all_words(s.store(), !exclude);
    if (!words) return refuse(res, 500, "internal", "STORE_ERROR", words.error().text());
    json list = json::array();
    for (const auto& w : *words) list.push_back({{"word", w.word}, {"category", w.category}});
    send_json(res, 200, {{"words", list}, {"total", list.size()}, {"alcohol_excluded", exclude}});
  });

  s.route(Method::Post, "/api/collections/feedback/records", "feedback", [&s, secret](const Req& req, Res& res) {
    auto user = authenticate_token(s, secret, req, res, TokenForm::Raw);
    if (!user) return;
    auto body = parse_json(req.body);
    if (!body || !body->is_object()) return record_error(res, 400, "Failed to load the submitted data.");
    const json& b = *body;
    // A record is created for the signed-in user only, never in another user's name.
    if (optional_text(b, "user") != record_id_of(user->id)) {
      return record_error(res, 400, "Failed to create record.",
                          {{"user", {{"code", "validation_invalid_user"}, {"message", "Must be the signed-in user."}}}});
    }
    // Trimmed before both checks, so a message of blanks is refused as empty and outer spaces do
    // not count towards the limit. The trimmed text is what gets stored.
    const std::string message(trim(optional_text(b, "message")));
    if (message.empty() || utf8_length(message) > kMaxFeedbackChars) {
      return record_error(res, 400, "Failed to create record.",
                          {{"message", {{"code", message.empty() ? "validation_required" : "validation_length_out_of_range"},
                                        {"message", message.empty() ? "Cannot be blank." : "Must be no more than 5000 characters."}}}});
    }
    const std::string screen = optional_text(b, "screen");
    // The screen is optional: absent, empty or not a string all pass here and are stored as empty.
    if (!screen.empty() && screen != "welcome" && screen != "editor") {
      return record_error(res, 400, "Failed to create record.",
                          {{"screen", {{"code", "validation_invalid_value"}, {"message", "Must be welcome or editor."}}}});
    }
    auto id = random_bytes(8);
    if (!id) return record_error(res, 500, "Something went wrong while processing your request.");
    Feedback f;
    // Eight random bytes give 16 hex digits, of which the first 15 make the id.
    f.id = hex_encode(*id).substr(0, 15);
    f.user_id = user->id;
    f.message = message;
    f.screen = screen;
    f.platform = optional_text(b, "platform");
    f.arch = optional_text(b, "arch");
    f.build_type = optional_text(b, "build_type");
    // Metadata that is missing or not an object is stored as "{}", so feedback_record finds an
    // object when it parses the text.
    f.metadata_json = b.contains("metadata") && b["metadata"].is_object() ? b["metadata"].dump() : "{}";
    f.created_at = s.now();
    if (auto r = insert_feedback(s.store(), f); !r) {
      return record_error(res, 500, "Something went wrong while processing your request.");
    }
    // Built from the values just stored, not read back, so the client sees the trimmed message and
    // the new id.
    send_json(res, 200, feedback_record(f));
  });

  // A user lists their own feedback only.
  s.route(Method::Get, "/api/collections/feedback/records", "feedback", [&s, secret](const Req& req, Res& res) {
    auto user = authenticate_token(s, secret, req, res, TokenForm::Raw);
    if (!user) return;
    auto list = feedback_of(s.store(), user->id);
    if (!list) return record_error(res, 500, "Something went wrong while processing your request.");
    json items = json::array();
    for (const auto& f : *list) items.push_back(feedback_record(f));
    // Everything goes out as one page. With no feedback, perPage and totalItems are 0 while
    // totalPages stays 1.
    send_json(res, 200,
              {{"page", 1}, {"perPage", items.size()}, {"totalItems", items.size()}, {"totalPages", 1}, {"items", items}});
  });
}

}  // namespace tessaro::localcloud
