// Sign-in, record collections, billing and cross-origin access of the local service, as the
// interface meets them: the real program over HTTPS, trusting only DIR/ca.pem.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "local_service.h"
#include "localcloud/engines/wordlist.h"
#include "spoken_song.h"
#include "support/test_support.h"

namespace tessaro::testing {
namespace {

using namespace std::chrono_literals;

// URL-safe base64 without padding, as used in tokens and PKCE challenges. The bytes FB FF encode
// to "+/8=", which becomes "-_8".
std::string b64url(std::string_view bytes) {
  std::string s = base64_encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

// Reverses b64url: the two replaced characters are restored and padding is added up to a multiple
// of four, so "-_8" becomes "+/8=" before decoding. Input that does not decode gives an empty
// string.
std::string b64url_decode(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s += '=';
  return base64_decode(s).value_or("");
}

// Takes the part between the first and last dot of a header.payload.signature token. The signature
// is not checked, so tests can read a token and alter its claims. A payload that is not JSON gives
// null.
json token_payload(const std::string& token) {
  auto a = token.find('.'), b = token.rfind('.');
  return parse_json(b64url_decode(token.substr(a + 1, b - a - 1))).value_or(json());
}

// The value of a query parameter in a URL (no decoding needed for our hex and ids).
std::string query_value(const std::string& url, const std::string& name) {
  // The separator before the name stops a match inside a longer parameter name. In
  // "?code=ab&state=x" the match is at 0, the value starts at 0 + 4 + 2 = 6, and the next "&" at 8
  // gives a length of 2. For the last parameter there is no "&", and substr then runs to the end.
  // An absent name gives an empty string, which tests use to show that no code was issued.
  for (char sep : {'?', '&'}) {
    auto at = url.find(std::string(1, sep) + name + "=");
    if (at == std::string::npos) continue;
    at += name.size() + 2;
    return url.substr(at, url.find('&', at) - at);
  }
  return "";
}

// Adds the sign-in steps and plain requests to the fixture's running service. Unlike
// LocalService::api, these requests carry just the headers the test passes, so a test can choose a
// raw token, a Bearer token or none.
class RecordsTest : public LocalServiceTest {
 protected:
  HttpReply call(const std::string& method, const std::string& path, std::vector<std::string> headers = {},
                 const std::string& body = "", bool has_body = false) {
    HttpCall c;
    c.method = method;
    c.url = svc->url() + path;
    c.headers = std::move(headers);
    c.body = body;
    // A non-empty body is sent even without the flag; has_body is needed only to send an empty one
    // with a JSON content type.
    c.has_body = has_body || !body.empty();
    if (c.has_body) c.headers.push_back("Content-Type: application/json");
    return http(c, svc->ca_file());
  }
  HttpReply post_json(const std::string& path, const json& body, std::vector<std::string> headers = {}) {
    return call("POST", path, std::move(headers), body.dump(), true);
  }
  // The redirect is not followed, so the caller can read the code or the error from the Location
  // header of the 302 answer.
  HttpReply consent(const std::string& auth_url_with_redirect, const std::string& decision) {
    // The consent form posts back every parameter of the authorisation URL.
    std::string form = auth_url_with_redirect.substr(auth_url_with_redirect.find('?') + 1) + "&decision=" + decision;
    HttpCall c;
    c.method = "POST";
    c.url = svc->url() + "/oauth2/authorize";
    c.headers = {"Content-Type: application/x-www-form-urlencoded"};
    c.body = form;
    c.has_body = true;
    return http(c, svc->ca_file());
  }
  std::string redirect_url() const { return svc->url() + "/api/oauth2-redirect"; }

  // auth-methods → consent → code → auth-with-oauth2; the whole answer.
  json sign_in() {
    auto methods = call("GET", "/api/collections/users/auth-methods?fields=mfa,otp,password,oauth2").json_body();
    // The URL and the verifier must come from the same answer, because the challenge inside the
    // URL is derived from that verifier.
    const json& p = methods["oauth2"]["providers"][0];
    // authURL ends with an open "redirect_uri=", so the address is simply appended. The same
    // address has to be given again when the code is exchanged.
    std::string url = p["authURL"].get<std::string>() + redirect_url();
    auto r = consent(url, "allow");
    EXPECT_EQ(r.status, 302) << r.body;
    // If consent failed, the code is empty and the exchange below reports the failure as well.
    const std::string code = query_value(r.header("location"), "code");
    auto a = post_json("/api/collections/users/auth-with-oauth2",
                       {{"provider", "google"}, {"code", code}, {"codeVerifier", p["codeVerifier"]},
                        {"redirectURL", redirect_url()}, {"createData", json::object()}});
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json_body();
  }
  // Runs a complete sign-in on each call, so tests keep the result instead of calling again. A
  // failed sign-in gives an empty string.
  std::string token() { return sign_in().value("token", ""); }

};

// Walks through the sign-in step by step, including the refusals that sign_in() does not try, and
// then checks the finished token and its refresh.
TEST_F(RecordsTest, OAuthCodeSignInWithPkce) {
  auto m = call("GET", "/api/collections/users/auth-methods");
  ASSERT_EQ(m.status, 200) << m.body;
  const json p = m.json_body()["oauth2"]["providers"][0];
  EXPECT_EQ(p["name"], "google");
  const std::string auth_url = p["authURL"];
  ASSERT_TRUE(auth_url.ends_with("redirect_uri=")) << auth_url;
  // This is the PKCE S256 rule: the challenge is the unpadded URL-safe base64 of the SHA-256 of
  // the verifier text.
  EXPECT_EQ(query_value(auth_url, "code_challenge"), b64url(sha256(p["codeVerifier"].get<std::string>())));

  // The consent page names the local user; approving redirects with a code and the state.
  const std::string url = auth_url + redirect_url();
  // call() puts the service's base URL in front, so it is cut off here to leave the path and
  // query.
  auto page = call("GET", url.substr(svc->url().size()));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("local@tessaro.localhost"), std::string::npos) << page.body;
  auto ok = consent(url, "allow");
  ASSERT_EQ(ok.status, 302) << ok.body;
  const std::string location = ok.header("location");
  EXPECT_TRUE(location.starts_with(redirect_url() + "?code=")) << location;
  EXPECT_EQ(query_value(location, "state"), query_value(auth_url, "state"));
  const std::string code = query_value(location, "code");

  // A wrong verifier fails and uses the code up.
  json exchange = {{"provider", "google"}, {"code", code}, {"codeVerifier", "x" + p["codeVerifier"].get<std::string>()},
                   {"redirectURL", redirect_url()}};
  // Both exchanges must fail: the first because of the changed verifier, the second although the
  // verifier is now right, which shows that the failed attempt consumed the code.
  EXPECT_EQ(post_json("/api/collections/users/auth-with-oauth2", exchange).status, 400);
  exchange["codeVerifier"] = p["codeVerifier"];
  EXPECT_EQ(post_json("/api/collections/users/auth-with-oauth2", exchange).status, 400);

  // Denied consent and a foreign redirect address never yield a code.
  auto denied = consent(url, "deny");
  ASSERT_EQ(denied.status, 302);
  EXPECT_EQ(query_value(denied.header("location"), "error"), "access_denied");
  EXPECT_EQ(query_value(denied.header("location"), "code"), "");
  auto foreign = consent(auth_url + "https://evil.example/cb", "allow");
  // A foreign address gets a plain 400 without a Location header, so not even an error is sent
  // there. A denial, in contrast, is reported to the known redirect address.
  EXPECT_EQ(foreign.status, 400);
  EXPECT_TRUE(foreign.header("location").empty());

  // The full exchange: a signed token that expires in a week, and the user record.
  json a = sign_in();
  const std::string tok = a.value("token", "");
  ASSERT_FALSE(tok.empty()) << a.dump();
  // The expiry is compared with the service's own clock, which tests can move, and not with the
  // clock of the test process.
  auto clock = svc->control("GET", "/control/clock").json_body();
  const int64_t exp = token_payload(tok).value("exp", int64_t{0});
  // The expiry must lie between six days and seven days plus five seconds from now: more than
  // 518400 and at most 604805 seconds ahead. A missing claim counts as 0 and fails the lower
  // bound.
  EXPECT_GT(exp, clock["now"].get<int64_t>() + 6 * 86400);
  EXPECT_LE(exp, clock["now"].get<int64_t>() + 7 * 86400 + 5);
  for (const char* k : {"id", "email", "name", "avatar", "created"}) EXPECT_TRUE(a["record"].contains(k)) << k;
  EXPECT_EQ(a["record"]["email"], "local@tessaro.localhost");

  // Refresh takes the raw token, not a "Bearer" one.
  auto refreshed = call("POST", "/api/collections/users/auth-refresh", {"Authorization: " + tok});
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_EQ(refreshed.json_body()["record"]["id"], a["record"]["id"]);
  EXPECT_EQ(call("POST", "/api/collections/users/auth-refresh", {"Authorization: Bearer " + tok}).status, 401);
}

// Tries each endpoint in the table without a token, with four bad tokens and finally with an
// expired one. 401 means the token is not accepted, while 403 means it is good but the account is
// disabled.
TEST_F(RecordsTest, ForgedAndExpiredTokensAreRefusedEverywhere) {
  const std::string tok = token();
  ASSERT_FALSE(tok.empty());
  const auto dot1 = tok.find('.'), dot2 = tok.rfind('.');
  json payload = token_payload(tok);
  // The payload is given another year but keeps the old signature, which no longer matches it. The
  // substring from the second dot on carries both the dot and the signature.
  payload["exp"] = payload["exp"].get<int64_t>() + 365 * 86400;
  const std::string longer = tok.substr(0, dot1 + 1) + b64url(payload.dump()) + tok.substr(dot2);
  // This token declares that it has no signature, and its third part is empty. A verifier that
  // trusted the header's algorithm would accept it.
  const std::string unsigned_alg = b64url(R"({"alg":"none","typ":"JWT"})") + "." + b64url(payload.dump()) + ".";
  std::string flipped = tok;
  // The replacement depends on the old character, so the token changes even when it already ends
  // in A.
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';

  struct Endpoint {
    const char* method;
    const char* path;
    // The collection endpoints take the bare token and the billing endpoints take it after "Bearer
    // ". The table records which form each one expects, so a refusal is due to the token and not
    // to its form.
    bool bearer;
  };
  const std::vector<Endpoint> endpoints = {
      {"GET", "/api/collections/words/records?page=1&perPage=5", false},
      {"POST", "/api/collections/users/auth-refresh", false},
      {"POST", "/api/collections/feedback/records", false},
      {"GET", "/api/billing/me", true},
      {"GET", "/api/billing/usage?limit=50&offset=0", true},
      {"GET", "/api/billing/api-key", true},
      {"POST", "/api/billing/api-key/regenerate", true},
  };
  auto with = [](const Endpoint& e, const std::string& t) {
    return std::vector<std::string>{std::string("Authorization: ") + (e.bearer ? "Bearer " : "") + t};
  };
  for (const auto& e : endpoints) {
    SCOPED_TRACE(e.path);
    EXPECT_EQ(call(e.method, e.path).status, 401);
    for (const auto& bad : {longer, unsigned_alg, flipped, std::string("not.a.token")}) {
      EXPECT_EQ(call(e.method, e.path, with(e, bad)).status, 401) << bad;
    }
    // The good token is tried only on the GET rows. A POST could change state, such as replacing
    // the API key, or need a body that the table does not hold.
    if (std::string(e.method) == "GET") {
      EXPECT_EQ(call(e.method, e.path, with(e, tok)).status, 200);
    }
  }

  // A disabled account is refused even with a good token.
  ASSERT_EQ(svc->control("POST", "/control/user", {{"disabled", true}}).status, 200);
  EXPECT_EQ(call("GET", "/api/billing/me", {"Authorization: Bearer " + tok}).status, 403);
  EXPECT_EQ(call("POST", "/api/collections/users/auth-refresh", {"Authorization: " + tok}).status, 403);
  // The account is enabled again before the clock moves, so the 401 answers below come from expiry
  // and not from the disabled account.
  ASSERT_EQ(svc->control("POST", "/control/user", {{"disabled", false}}).status, 200);

  // A week later on the service's clock the same token has expired.
  ASSERT_EQ(svc->control("POST", "/control/clock", {{"advanceSeconds", 7 * 86400 + 1}}).status, 200);
  for (const auto& e : endpoints) {
    SCOPED_TRACE(e.path);
    EXPECT_EQ(call(e.method, e.path, with(e, tok)).status, 401);
  }
}

// Reads the whole word list page by page and compares it with the list compiled into the test, so
// an entry lost or repeated at a page boundary shows up.
TEST_F(RecordsTest, WordPagesHoldEveryEntryExactlyOnce) {
  const std::string auth = "Authorization: " + token();
  const auto& list = localcloud::word_list();
  ASSERT_GT(list.size(), 300u);

  // 500 is the largest page size served. 37 forces many page boundaries: a list of more than 300
  // entries needs at least nine such pages.
  for (int per_page : {500, 37}) {
    SCOPED_TRACE(per_page);
    std::set<std::string> ids, words;
    // served counts rows while the sets count distinct values. If one entry were repeated and
    // another lost, served would still be right but the sets would be too small.
    size_t served = 0;
    for (int page = 1;; ++page) {
      auto r = call("GET", format("/api/collections/words/records?page=%d&perPage=%d&skipTotal=1", {page, per_page}), {auth});
      ASSERT_EQ(r.status, 200) << r.body;
      json j = r.json_body();
      EXPECT_EQ(j.value("perPage", 0), per_page);
      EXPECT_EQ(j.value("page", 0), page);
      for (const auto& item : j["items"]) {
        ids.insert(item["id"].get<std::string>());
        words.insert(item["word"].get<std::string>());
        ++served;
      }
      // A page that is not full is the last one. When the list is an exact multiple of the page
      // size, one further, empty page ends the loop.
      if (j["items"].size() < static_cast<size_t>(per_page)) break;
      // Stops the test if the service keeps sending full pages, for example by ignoring the page
      // number.
      ASSERT_LT(page, 100);
    }
    EXPECT_EQ(served, list.size());
    EXPECT_EQ(ids.size(), list.size());
    EXPECT_EQ(words.size(), list.size());
    for (const auto& w : list) EXPECT_TRUE(words.contains(w.word)) << w.word;
  }

  // Totals when asked for; perPage is capped at 500 and echoed as used.
  auto r = call("GET", "/api/collections/words/records?page=1&perPage=1000", {auth}).json_body();
  EXPECT_EQ(r.value("perPage", 0), 500);
  EXPECT_EQ(r.value("totalItems", 0), static_cast<int>(list.size()));
  // Adding 499 before the division rounds up: 500 entries give 999 / 500 = 1 page and 501 give
  // 1000 / 500 = 2.
  EXPECT_EQ(r.value("totalPages", 0), static_cast<int>((list.size() + 499) / 500));
  // Page numbers start at 1, so page 0 is an error and not another name for the first page.
  EXPECT_EQ(call("GET", "/api/collections/words/records?page=0", {auth}).status, 400);
}

// Needs no running service, so it is a plain TEST that reads the list directly.
TEST(WordList, HasEveryCategoryAndPhrases) {
  std::map<std::string, int> per_category;
  std::set<std::string> words;
  for (const auto& w : localcloud::word_list()) {
    ++per_category[w.category];
    words.insert(w.word);
    // Entries must already be in their normal form: lower case, no outer spaces and none of the
    // listed punctuation marks.
    EXPECT_EQ(w.word, to_lower(w.word));
    EXPECT_EQ(w.word, std::string(trim(w.word)));
    EXPECT_EQ(w.word.find_first_of(".,!?;:\"'"), std::string::npos) << w.word;
  }
  // Indexing the map creates a count of 0 for a missing category, so its absence fails the
  // comparison instead of throwing.
  for (const char* c : {"profanity", "slurs", "sexual", "violence", "drugs", "alcohol"}) EXPECT_GE(per_category[c], 40) << c;
  for (const char* w : {"hennessy", "blunt", "bleed", "son of a bitch", "hit it from the back"}) {
    EXPECT_TRUE(words.contains(w)) << w;
  }
  // An entry with a space in it counts as a phrase. The set makes this a count of distinct
  // phrases.
  EXPECT_GE(std::count_if(words.begin(), words.end(), [](const std::string& w) { return w.find(' ') != w.npos; }), 50);

  // The sample mixes a comment line, a blank line, outer spaces, a run of spaces, a tab, a capital
  // letter and a CRLF ending. Two entries remain, with inner whitespace reduced to single spaces
  // and letters in lower case.
  auto parsed = localcloud::parse_word_file("# note\n  Son   of a\tBitch \r\n\nkill\n", "profanity");
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0].word, "son of a bitch");
  EXPECT_EQ(parsed[1].word, "kill");
}

TEST_F(RecordsTest, AlcoholExcludedListLeavesOnlyAlcoholOut) {
  const std::string key = svc->api_key();
  auto all = svc->api("GET", "/api/protected/words", key);
  auto without = svc->api("GET", "/api/protected/words?flag_alcohol_references=false", key);
  ASSERT_EQ(all.status, 200) << all.body;
  ASSERT_EQ(without.status, 200) << without.body;
  EXPECT_EQ(all.json_body()["alcohol_excluded"], false);
  EXPECT_EQ(without.json_body()["alcohol_excluded"], true);

  std::set<std::string> kept;
  // json_body() returns a temporary. The named copy keeps the array alive while the loop runs over
  // it.
  const json without_list = without.json_body()["words"];
  for (const auto& w : without_list) kept.insert(w["word"].get<std::string>());
  size_t alcohol = 0;
  for (const auto& w : localcloud::word_list()) {
    if (w.category == "alcohol") ++alcohol;
    // Checks both directions at once: an alcohol word must be gone, and a word of another category
    // must still be there.
    EXPECT_EQ(kept.contains(w.word), w.category != "alcohol") << w.word;
  }
  EXPECT_EQ(all.json_body()["words"].size(), localcloud::word_list().size());
  // The loop above looks only at known words; the size also rules out extra words that are not in
  // the list.
  EXPECT_EQ(kept.size(), localcloud::word_list().size() - alcohol);
  // An empty key sends no X-API-Key header at all, and the filter parameter does not change the
  // 401 for that.
  EXPECT_EQ(svc->api("GET", "/api/protected/words?flag_alcohol_references=false", "").status, 401);
}

// Compares the billing figures before and after one real job, so they have to come from recorded
// usage and not from fixed values.
TEST_F(RecordsTest, BillingShowsPlanSubscriptionAndRealUsage) {
  const std::string bearer = "Authorization: Bearer " + token();
  auto me = call("GET", "/api/billing/me", {bearer});
  ASSERT_EQ(me.status, 200) << me.body;
  json sub = me.json_body()["subscription"], plan = me.json_body()["plan"];
  EXPECT_EQ(sub.value("status", ""), "active");
  EXPECT_EQ(sub.value("creditsRemaining", 0), 600);
  EXPECT_EQ(sub.value("creditsTotal", 0), 600);
  EXPECT_EQ(sub.value("dailySongsLimit", 0), 100);
  // The default of -1 differs from the expected 0, so a missing member fails instead of looking
  // like an unused allowance.
  EXPECT_EQ(sub.value("dailySongsUsed", -1), 0);
  EXPECT_EQ(sub.value("maxSongMinutes", 0), 10);
  EXPECT_EQ(sub.value("dailyInstrumentalLimit", 0), 50);
  EXPECT_EQ(sub.value("dailyInstrumentalUsed", -1), 0);
  EXPECT_EQ(plan.value("code", ""), "local");
  EXPECT_FALSE(plan.value("name", "").empty());
  EXPECT_TRUE(plan["features"].is_array() && !plan["features"].empty());
  EXPECT_TRUE(plan["pricing"].is_object());
  auto usage = call("GET", "/api/billing/usage?limit=50&offset=0", {bearer}).json_body();
  EXPECT_EQ(usage["total"], 0);
  EXPECT_TRUE(usage["items"].empty());

  // A real transcription of a short song charges the plan and shows up in the history.
  const auto song = tmp / "song.mp3";
  make_bed(song, 2, 0.5);
  const std::string bytes = read_text(song);
  const std::string key = svc->api_key();
  // The job takes four steps: prepare announces the size and hash and returns an upload address
  // and id, the bytes go to that address, start refers to the id, and status is polled with the
  // job id. Size and hash are computed from the same bytes that are uploaded.
  auto prep = svc->api("POST", "/api/protected/transcribe/prepare", key,
                       {{"fileName", "Night Drive.mp3"}, {"contentType", "audio/mpeg"}, {"sizeBytes", bytes.size()},
                        {"file_hash", hex_encode(sha256(bytes))}, {"waitForCapacity", true}});
  ASSERT_EQ(prep.status, 200) << prep.body;
  ASSERT_EQ(svc->put(prep.json_body()["uploadUrl"], "audio/mpeg", bytes).status, 200);
  auto start = svc->api("POST", "/api/protected/transcribe/start", key,
                        {{"uploadId", prep.json_body()["uploadId"]}, {"clientSource", "desktop"}, {"modelId", "scribe_v2"},
                         {"languageCode", "en"}, {"diarize", false}, {"tagAudioEvents", true}});
  ASSERT_EQ(start.status, 200) << start.body;
  const std::string job = start.json_body()["jobId"];
  // Polls up to 600 times with pauses of 200 ms, about two minutes in total. A failed or
  // unfinished job also leaves the loop; the usage checks below then decide the test.
  for (int i = 0; i < 600; ++i) {
    auto st = svc->api("GET", "/api/protected/transcribe/status?jobId=" + job, key).json_body().value("status", "");
    if (st == "completed" || st == "failed") break;
    std::this_thread::sleep_for(200ms);
  }

  usage = call("GET", "/api/billing/usage?limit=50&offset=0", {bearer}).json_body();
  ASSERT_EQ(usage["total"], 1) << usage.dump();
  const json item = usage["items"][0];
  EXPECT_EQ(item.value("fileName", ""), "Night Drive.mp3");
  EXPECT_NEAR(item.value("duration", 0.0), 2.0, 0.2);
  EXPECT_EQ(item.value("creditsUsed", 0), 1);
  // The default is true, so a missing member fails here too. This run must be charged as new work
  // and not as a cached result.
  EXPECT_EQ(item.value("cached", true), false);
  EXPECT_FALSE(item.value("service", "").empty());
  EXPECT_FALSE(item.value("date", "").empty());
  // The history holds one item, so an offset of 1 skips it and leaves an empty page, not an error.
  EXPECT_TRUE(call("GET", "/api/billing/usage?limit=50&offset=1", {bearer}).json_body()["items"].empty());
  sub = call("GET", "/api/billing/me", {bearer}).json_body()["subscription"];
  EXPECT_EQ(sub.value("dailySongsUsed", 0), 1);
  // The plan started with 600 credits and the song cost 1, so 599 must remain, in agreement with
  // creditsUsed in the history.
  EXPECT_EQ(sub.value("creditsRemaining", 0), 599);

  // Instrumental words for the same upload are listed under the song's name too.
  json ensure = {{"uploadId", prep.json_body()["uploadId"]},
                 {"sessionId", "0123456789abcdef0123456789abcdef"},
                 {"words", json::array({{{"start", 0.5}, {"end", 0.9}}})}};
  // This request carries no file name. The upload id links it to the earlier upload, and that is
  // where the name in the history has to come from.
  auto ensured = svc->api("POST", "/api/protected/instrumental/editor/ensure", key, ensure);
  ASSERT_EQ(ensured.status, 200) << ensured.body;
  usage = call("GET", "/api/billing/usage?limit=50&offset=0", {bearer}).json_body();
  ASSERT_EQ(usage["total"], 2) << usage.dump();
  // The later job is expected at index 0, so the history runs from newest to oldest.
  EXPECT_EQ(usage["items"][0].value("service", ""), "instrumental");
  EXPECT_EQ(usage["items"][0].value("fileName", ""), "Night Drive.mp3");
}

TEST_F(RecordsTest, RegeneratedKeyReplacesTheOldOneEverywhere) {
  const std::string bearer = "Authorization: Bearer " + token();
  // The old key has to be read before it is regenerated, because afterwards the key command
  // returns the new one.
  const std::string old_key = svc->api_key();
  auto got = call("GET", "/api/billing/api-key", {bearer});
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.json_body()["apiKey"]["hasKey"], true);
  EXPECT_EQ(got.json_body()["apiKey"]["raw"], old_key);

  auto fresh = call("POST", "/api/billing/api-key/regenerate", {bearer});
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  const std::string new_key = fresh.json_body()["apiKey"]["raw"];
  EXPECT_NE(new_key, old_key);
  EXPECT_EQ(svc->api_key(), new_key);  // the `key` command reads DIR/api-key
  // The sign-in token outlives the key change: the same bearer header that requested the new key
  // can still read it.
  EXPECT_EQ(call("GET", "/api/billing/api-key", {bearer}).json_body()["apiKey"]["raw"], new_key);
  EXPECT_EQ(svc->api("GET", "/api/protected/limits", new_key).status, 200);
  // A replaced key gets 403, unlike a request without a key, which gets 401 in the word list test.
  EXPECT_EQ(svc->api("GET", "/api/protected/limits", old_key).status, 403);
}

TEST_F(RecordsTest, FeedbackIsStoredForTheSignedInUserOnly) {
  json a = sign_in();
  const std::string auth = "Authorization: " + a.value("token", "");
  const std::string me = a["record"]["id"];
  json record = {{"user", me}, {"message", "The waveform is lovely."}, {"platform", "linux"}, {"arch", "amd64"},
                 {"build_type", "production"}, {"screen", "editor"},
                 {"metadata", {{"client", {{"locale", "en-US"}}}, {"app", {{"selectedService", "tessaro"}, {"subscriptionTier", nullptr}}}}}};
  auto ok = post_json("/api/collections/feedback/records", record, {auth});
  ASSERT_EQ(ok.status, 200) << ok.body;

  // Each row replaces one member of an otherwise valid record, so a 400 can be traced to that
  // member: another user's id, a blank message, a message of 5001 characters and a screen name
  // that is not accepted.
  struct Bad {
    const char* member;
    json value;
  };
  const std::vector<Bad> bad = {{"user", "u99999999999999"}, {"message", "   "}, {"message", std::string(5001, 'a')},
                                {"screen", "settings"}};
  for (const auto& b : bad) {
    // The copy starts from the valid record again, so one row's bad value does not carry over into
    // the next.
    json r = record;
    r[b.member] = b.value;
    EXPECT_EQ(post_json("/api/collections/feedback/records", r, {auth}).status, 400) << b.member;
  }

  auto list = call("GET", "/api/collections/feedback/records", {auth});
  ASSERT_EQ(list.status, 200) << list.body;
  // Exactly one item shows two things: the good record was stored, and the refused ones left
  // nothing behind.
  ASSERT_EQ(list.json_body()["items"].size(), 1u);
  const json stored = list.json_body()["items"][0];
  EXPECT_EQ(stored["message"], "The waveform is lovely.");
  EXPECT_EQ(stored["user"], me);
  EXPECT_EQ(stored["metadata"]["app"]["selectedService"], "tessaro");
}

TEST_F(RecordsTest, CrossOriginAccessOnlyForTheInterfacesOwnOrigins) {
  struct Case {
    const char* origin;
    bool allowed;
  };
  const std::vector<Case> cases = {{"app://localhost", true},          {"http://127.0.0.1:5173", true},
                                   {"http://localhost:34115", true},   {"https://evil.example", false},
                                   {"http://127.0.0.1.evil.example:80", false}, {"http://localhost", false},
                                   {"null", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    const std::string origin = std::string("Origin: ") + c.origin;
    auto pre = call("OPTIONS", "/api/billing/me",
                    {origin, "Access-Control-Request-Method: GET", "Access-Control-Request-Headers: authorization"});
    EXPECT_EQ(pre.status, c.allowed ? 204 : 403);
    // An accepted origin is echoed exactly, not answered with a wildcard. For a refused one the
    // header is missing, which header() reports as an empty string.
    EXPECT_EQ(pre.header("access-control-allow-origin"), c.allowed ? c.origin : "");
    if (c.allowed) {
      EXPECT_NE(to_lower(pre.header("access-control-allow-headers")).find("authorization"), std::string::npos);
    }
    auto get = call("GET", "/api/collections/users/auth-methods", {origin});
    // A plain GET is answered for a refused origin as well. The missing allow header is what makes
    // a browser withhold the answer from the page.
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.header("access-control-allow-origin"), c.allowed ? c.origin : "");
  }
  // Pages never reach the control API.
  auto control = call("OPTIONS", "/control/health", {"Origin: app://localhost", "Access-Control-Request-Method: GET"});
  // Even an origin accepted elsewhere is refused here, so this 403 depends on the path and not on
  // the origin.
  EXPECT_EQ(control.status, 403);
  EXPECT_EQ(control.header("access-control-allow-origin"), "");
}

// Sets one fault per endpoint name and then calls the matching path twice, which shows both that
// the name reaches that path and that the fault is used up by one request.
TEST_F(RecordsTest, ScriptedFaultsReachTheAccountEndpointsByName) {
  const std::string tok = token();
  struct Case {
    const char* endpoint;
    const char* method;
    const char* path;
    std::string auth;
  };
  const std::vector<Case> cases = {
      {"auth-methods", "GET", "/api/collections/users/auth-methods", ""},
      {"auth-refresh", "POST", "/api/collections/users/auth-refresh", "Authorization: " + tok},
      {"words", "GET", "/api/collections/words/records?page=1&perPage=500&skipTotal=1", "Authorization: " + tok},
      {"billing-me", "GET", "/api/billing/me", "Authorization: Bearer " + tok},
      {"billing-usage", "GET", "/api/billing/usage?limit=50&offset=0", "Authorization: Bearer " + tok},
      {"api-key", "GET", "/api/billing/api-key", "Authorization: Bearer " + tok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    ASSERT_EQ(svc->control("POST", "/control/faults", {{"endpoint", c.endpoint}, {"status", 429}, {"retryAfter", "2"}}).status, 200);
    std::vector<std::string> headers;
    // auth-methods needs no sign-in; its empty entry adds no header line, so the request goes out
    // without authorization.
    if (!c.auth.empty()) headers.push_back(c.auth);
    auto throttled = call(c.method, c.path, headers);
    EXPECT_EQ(throttled.status, 429);
    EXPECT_EQ(throttled.header("retry-after"), "2");
    // The repeated request is identical, so its 200 shows that the 429 came from the scripted
    // fault and not from the request.
    EXPECT_EQ(call(c.method, c.path, headers).status, 200);
  }
}

// Reads an event stream for `seconds`, as it arrives, into `out`.
void read_stream(const std::string& url, const std::filesystem::path& ca, int seconds, std::string* out, std::mutex* mu) {
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  // The stream does not end by itself, so this limit is what ends the read: 7 seconds become 7000
  // ms.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(seconds) * 1000);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // offers gzip: the stream must still flow
  // libcurl passes a single user pointer to the callback, so the text and its mutex travel
  // together in one struct. It lives on this stack frame, which outlasts the transfer.
  struct Sink {
    std::string* out;
    std::mutex* mu;
  } sink{out, mu};
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // The plus sign turns the lambda into a plain function pointer. curl_easy_setopt takes variable
  // arguments, so the conversion would not happen by itself.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t size, size_t n, void* user) {
    auto* s = static_cast<Sink*>(user);
    // The test thread searches the same string while data is still arriving, so both sides take
    // this lock.
    std::lock_guard lock(*s->mu);
    s->out->append(p, size * n);
    return size * n;
  });
  // Blocks until the time limit. The result is not examined, because running into the timeout is
  // the expected end.
  curl_easy_perform(c);
  curl_easy_cleanup(c);
}

TEST_F(RecordsTest, RealtimeStreamCarriesTheOAuthAnswerToItsSubscriber) {
  std::string stream;
  std::mutex mu;
  // The stream has to stay open while the requests below are made, so it is read on its own
  // thread. The string and mutex are passed by pointer and must outlive that thread.
  std::thread reader(read_stream, svc->url() + "/api/realtime", svc->ca_file(), 7, &stream, &mu);
  std::string client;
  // Waits at most 100 times 50 ms, about 5 seconds, for the first event, which fits within the 7
  // seconds that the stream is read.
  for (int i = 0; i < 100 && client.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(mu);
    // A blank line ends an event, so the id is taken only once the first event is complete. For
    // "id:abc\n" the newline is at 6, and 6 - 3 = 3 characters after "id:" give "abc".
    if (stream.find("\n\n") != std::string::npos) client = stream.substr(3, stream.find('\n') - 3);
  }
  ASSERT_FALSE(client.empty()) << stream;
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(stream.starts_with("id:" + client + "\nevent:PB_CONNECT\ndata:")) << stream;
  }

  // Before subscribing the answer has nowhere to go; after, it reaches this client only.
  const std::string redirect = "/api/oauth2-redirect?code=abc123&state=";
  EXPECT_EQ(call("GET", redirect + client).status, 404);
  // A subscription needs the id of a connected client. The 404 for an invented id shows that
  // subscribing does not create a client.
  EXPECT_EQ(post_json("/api/realtime", {{"clientId", "nobody"}, {"subscriptions", {"@oauth2"}}}).status, 404);
  EXPECT_EQ(post_json("/api/realtime", {{"clientId", client}, {"subscriptions", {"@oauth2"}}}).status, 204);
  EXPECT_EQ(call("GET", redirect + "someoneelse").status, 404);
  EXPECT_EQ(call("GET", redirect + client).status, 200);
  // The redirect page also answers 200 when sign-in was denied; the refusal travels in the event
  // that is checked below.
  EXPECT_EQ(call("GET", "/api/oauth2-redirect?error=access_denied&state=" + client).status, 200);
  // Waits for the reader's time limit. After the join no other thread uses the text, so the checks
  // below read it without the lock.
  reader.join();

  json first, second;
  size_t at = stream.find("event:@oauth2\ndata:");
  ASSERT_NE(at, std::string::npos) << stream;
  // 19 is the length of "event:@oauth2\ndata:": 13 for the event line, 1 for the newline and 5 for
  // "data:". The JSON runs from there to the end of that line.
  first = parse_json(stream.substr(at + 19, stream.find('\n', at + 19) - at - 19)).value_or(json());
  // Searching from at + 1 skips the first answer and finds the second, so the events must arrive
  // in the order of the two redirects.
  at = stream.find("event:@oauth2\ndata:", at + 1);
  ASSERT_NE(at, std::string::npos) << stream;
  second = parse_json(stream.substr(at + 19, stream.find('\n', at + 19) - at - 19)).value_or(json());
  EXPECT_EQ(first, json({{"state", client}, {"code", "abc123"}, {"error", ""}}));
  EXPECT_EQ(second.value("error", ""), "access_denied");
  // The default "x" makes a missing code member fail: a denied sign-in must still send the member,
  // with an empty value.
  EXPECT_EQ(second.value("code", "x"), "");
  // The stream stays open with heartbeat comments while nothing happens.
  EXPECT_NE(stream.find("\n: heartbeat\n\n"), std::string::npos) << stream;
}

}  // namespace
}  // namespace tessaro::testing
