// Sign-in and sessions in the record API's shape: the sign-in methods, the realtime channel
// that carries the OAuth2 answer back to the waiting client, the local OAuth2 provider's
// consent page, the code exchange (PKCE) and the session refresh.
#include <chrono>
#include <memory>

#include "base/crypto.h"
#include "base/text.h"
#include "localcloud/server/auth.h"
#include "localcloud/server/http_util.h"
#include "localcloud/engines/realtime.h"
#include "localcloud/server/service.h"
#include "localcloud/store/records.h"

namespace tessaro::localcloud {

namespace {

using Req = httplib::Request;
using Res = httplib::Response;

// Registers the handlers that take a client from signed out to holding a token, and later renew
// that token. The client asks for the sign-in methods, opens a realtime stream, and sends the
// browser to the consent page; approval stores a short-lived code and redirects to a page that
// passes the code through the shared hub to the waiting stream. The client then trades the code
// and its verifier for a token. The stream must be open before the redirect page is reached, or
// there is nobody to deliver to. The handlers share the hub, the store and a signing secret read
// once at registration.
constexpr int64_t kCodeSeconds = 300;
constexpr auto kHeartbeat = std::chrono::seconds(5);

// Both kinds of quote are covered as well as the angle brackets, so the result fits inside a
// quoted attribute and not only in text. Working one character at a time keeps the ampersands it
// adds from being escaped again.
std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Keeps the characters that RFC 3986 calls unreserved and writes other bytes as a percent sign and
// two hex digits: a space (0x20) becomes %20. The loop variable must be unsigned, since a negative
// char would index outside kHex for non-ASCII text.
std::string url_encode(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The title is escaped here but body_html goes in as it is, so callers must escape whatever they
// put in it from a request or the store.
void page(Res& res, int status, const std::string& title, const std::string& body_html) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  // Blocks scripts and outside resources. The inline style exception is needed for the style block
  // below, and form-action for the consent form.
  res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'");
  res.set_content("<!doctype html><html><head><meta charset=\"utf-8\"><title>" + html_escape(title) +
                      "</title><style>body{font-family:sans-serif;max-width:32em;margin:4em auto}"
                      "button{font-size:1em;margin-right:1em;padding:.4em 1.2em}</style></head><body><h1>" +
                      html_escape(title) + "</h1>" + body_html + "</body></html>",
                  "text/html; charset=utf-8");
}

// The OAuth2 answer may only go back to this service's own redirect page, never elsewhere:
// directly, or through the editor's loopback proxy the consent page was reached through.
bool allowed_redirect(Service& s, const Req& req, const std::string& uri) {
  const std::string base = s.base_url();
  // Takes the base address from its last colon on, so a base ending in :8443 yields localhost with
  // the same :8443. This relies on base_url() ending in a port.
  const std::string local = "https://localhost" + base.substr(base.rfind(':'));
  // Whole strings are compared, so an added query, a trailing slash or another port is refused.
  // The handlers rely on this when they append their own "?" to the address.
  return uri == base + "/api/oauth2-redirect" || uri == local + "/api/oauth2-redirect" ||
         uri == s.public_base(req) + "/api/oauth2-redirect";
}

// An S256 challenge is 32 hash bytes in unpadded base64url: 256 bits at 6 per character need 43
// characters. Checking the shape here refuses a request whose code could not be exchanged later.
bool is_challenge(const std::string& c) {
  if (c.size() != 43) return false;
  for (char ch : c) {
    if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_')) {
      return false;
    }
  }
  return true;
}

// Hashes the verifier's text, not the bytes it encodes. The methods answer and the code exchange
// both use this, so the two sides compare like with like.
std::string challenge_of(const std::string& verifier) { return base64url_encode(sha256(verifier)); }

// Builds the reply shared by sign-in and refresh. The token is signed anew on each call and its
// lifetime counts from now, so a refresh extends the session.
json auth_answer(Service& s, const std::string& secret, const UserRow& row) {
  json record = user_record(row.user, row.created_at);
  return {{"token", sign_token(secret, row.user.id, s.now() + kTokenSeconds)},
          {"record", record},
          {"meta",
           {{"id", record["id"]},
            {"name", record["name"]},
            {"email", row.user.email},
            {"avatarURL", ""},
            {"isNew", false}}}};
}

// Checks the consent page's parameters; the first problem, or nothing.
std::optional<std::string> consent_problem(Service& s, const Req& req) {
  // An absent parameter reads as an empty string, so it fails the same test as a wrong value.
  if (req.get_param_value("response_type") != "code") return "response_type must be \"code\".";
  if (req.get_param_value("state").empty()) return "The request has no state.";
  if (!allowed_redirect(s, req, req.get_param_value("redirect_uri"))) return "The redirect address is not this service's.";
  if (req.get_param_value("code_challenge_method") != "S256") return "code_challenge_method must be \"S256\".";
  if (!is_challenge(req.get_param_value("code_challenge"))) return "The code challenge is missing or malformed.";
  return std::nullopt;
}

}  // namespace

void add_auth_routes(Service& s) {
  auto secret_or = auth_secret(s.store());
  // Without a secret no token verifies (verify_token refuses an empty one).
  const std::string secret = secret_or ? *secret_or : std::string();
  // Shared ownership, because the handlers and the open streams go on using the hub after this
  // function returns.
  auto hub = std::make_shared<Realtime>();

  s.route(Method::Get, "/api/collections/users/auth-methods", "auth-methods", [&s](const Req& req, Res& res) {
    auto verifier = random_bytes(48);
    auto state = random_bytes(24);
    if (!verifier || !state) return record_error(res, 500, "Something went wrong while processing your request.");
    // 48 random bytes make 64 base64url characters, within the 43 to 128 that PKCE allows for a
    // verifier.
    const std::string code_verifier = base64url_encode(*verifier);
    const std::string code_challenge = challenge_of(code_verifier);
    const std::string st = hex_encode(*state);
    // The client appends its redirect address, so redirect_uri must come last and empty.
    const std::string auth_url = s.public_base(req) + "/oauth2/authorize?client_id=tessaro-editor&code_challenge=" +
                                 code_challenge + "&code_challenge_method=S256&response_type=code" +
                                 "&scope=openid+email+profile&state=" + st + "&redirect_uri=";
    // The client gets the state and the verifier and must send them back itself; this handler
    // stores neither, so asking for the methods and then giving up leaves nothing behind.
    json provider = {{"name", "google"},
                     {"displayName", "Google"},
                     {"state", st},
                     {"authURL", auth_url},
                     {"codeVerifier", code_verifier},
                     {"codeChallenge", code_challenge},
                     {"codeChallengeMethod", "S256"}};
    // The other methods are listed as disabled rather than left out, so the answer keeps its full
    // shape and leaves OAuth2 as the one way in.
    send_json(res, 200,
              {{"password", {{"enabled", false}, {"identityFields", json::array()}}},
               {"oauth2", {{"enabled", true}, {"providers", json::array({provider})}}},
               {"mfa", {{"enabled", false}, {"duration", 0}}},
               {"otp", {{"enabled", false}, {"duration", 0}}}});
  });

  // Each open stream holds a connection worker; a quarter of them is one client's share.
  auto slots = std::make_shared<StreamSlots>(static_cast<size_t>(std::max(2, s.options().threads / 4)));
  // The share has a floor of two streams: 64 threads give a peer 16, and 8 threads give 2.
  s.route(Method::Get, "/api/realtime", "realtime", [hub, slots](const Req& req, Res& res) {
    // Copied so that the release callback can give the slot back under the same key after the
    // request has gone.
    const std::string peer = req.remote_addr;
    if (!slots->take(peer)) return record_error(res, 429, "Too many open realtime connections.");
    const std::string id = hub->connect();
    if (id.empty()) {
      // The release callback isn't installed yet at this point, so the slot has to be returned by
      // hand or the peer would lose it for good.
      slots->give_back(peer);
      return record_error(res, 500, "Something went wrong while processing your request.");
    }
    res.set_header("Cache-Control", "no-store");
    // Asks a buffering proxy such as nginx to pass events on at once, as a held-back event would
    // leave the client waiting.
    res.set_header("X-Accel-Buffering", "no");
    // The library calls the provider below repeatedly, and this time must survive between calls.
    // It sits behind a pointer because a lambda that isn't mutable can't change a value it
    // captured by copy.
    auto last_write = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    res.set_chunked_content_provider(
        "text/event-stream",
        [hub, id, last_write](size_t, httplib::DataSink& sink) {
          // Waits in short steps so a stopping server is never held up by an open stream.
          auto e = hub->next(id, std::chrono::milliseconds(500));
          const auto now = std::chrono::steady_clock::now();
          // An event resets the heartbeat timer too, so heartbeats are sent only on a stream that
          // has been quiet.
          if (e) {
            *last_write = now;
            const std::string frame = sse_frame(id, *e);
            return sink.write(frame.data(), frame.size());
          }
          // Checked once per wait of up to half a second, so on a quiet stream the beat comes
          // between about 5 and 5.5 seconds after the last write. Its leading colon makes it an
          // SSE comment, which clients ignore.
          if (now - *last_write >= kHeartbeat) {
            *last_write = now;
            static const std::string beat = ": heartbeat\n\n";
            return sink.write(beat.data(), beat.size());
          }
          // Returning false ends the stream, so a client that has left is noticed at the next step
          // instead of at the next heartbeat.
          return sink.is_writable();
        },
        [hub, id, slots, peer](bool) {
          // Runs when the response ends, whether or not it ended well, and undoes both connect()
          // and take().
          hub->disconnect(id);
          slots->give_back(peer);
        });
  });

  // No token is needed to wait for a sign-in answer, and a stale one that the client still
  // sends from an expired session must not stop the user from signing in again.
  s.route(Method::Post, "/api/realtime", "realtime-subscribe", [hub](const Req& req, Res& res) {
    auto body = parse_json(req.body);
    if (!body || !body->is_object() || !(*body).contains("clientId") || !(*body)["clientId"].is_string()) {
      return record_error(res, 400, "Something went wrong while processing your request.",
                          {{"clientId", {{"code", "validation_required"}, {"message", "Missing required value."}}}});
    }
    std::vector<std::string> topics;
    // A body without subscriptions is accepted and reaches the hub as an empty list.
    if (body->contains("subscriptions")) {
      const json& subs = (*body)["subscriptions"];
      if (!subs.is_array()) return record_error(res, 400, "Something went wrong while processing your request.");
      // The whole list is checked before the hub is called, so one bad entry leaves the client's
      // subscriptions as they were.
      for (const auto& t : subs) {
        if (!t.is_string()) return record_error(res, 400, "Something went wrong while processing your request.");
        topics.push_back(t.get<std::string>());
      }
    }
    if (!hub->subscribe((*body)["clientId"].get<std::string>(), std::move(topics))) {
      return record_error(res, 404, "Missing or invalid client id.");
    }
    res.status = 204;
  });

  // The local OAuth2 provider: a consent page for the data folder's own user.
  s.route(Method::Get, "/oauth2/authorize", "oauth2-authorize", [&s](const Req& req, Res& res) {
    // The problem is shown as a page and not sent to redirect_uri, since that address may be the
    // very parameter that failed.
    if (auto problem = consent_problem(s, req)) {
      return page(res, 400, "Sign-in request refused", "<p>" + html_escape(*problem) + "</p>");
    }
    auto user = s.store().local_user();
    if (!user) return page(res, 500, "Sign-in unavailable", "<p>The local account could not be read.</p>");
    std::string hidden;
    // The checked parameters travel in the form itself, so the server keeps no state between
    // showing the page and receiving the decision. They come from the query, hence the escaping.
    for (const char* name : {"response_type", "state", "redirect_uri", "code_challenge", "code_challenge_method"}) {
      hidden += "<input type=\"hidden\" name=\"" + std::string(name) + "\" value=\"" +
                html_escape(req.get_param_value(name)) + "\">";
    }
    // The form's action carries the public prefix, so a page reached through the editor's proxy
    // posts back through it too.
    page(res, 200, "Sign in to Tessaro Editor",
         "<p>Tessaro Editor asks to sign in as <strong>" + html_escape(user->email) +
             "</strong>, the account of this computer's local service.</p>"
             "<form method=\"post\" action=\"" + s.public_prefix(req) + "/oauth2/authorize\">" +
             hidden +
             "<button type=\"submit\" name=\"decision\" value=\"allow\">Continue</button>"
             "<button type=\"submit\" name=\"decision\" value=\"deny\">Cancel</button></form>");
  });

  s.route(Method::Post, "/oauth2/authorize", "oauth2-authorize", [&s](const Req& req, Res& res) {
    // Checked again because the hidden fields come back from the browser and need not be the ones
    // the page was built with.
    if (auto problem = consent_problem(s, req)) {
      return page(res, 400, "Sign-in request refused", "<p>" + html_escape(*problem) + "</p>");
    }
    const std::string redirect = req.get_param_value("redirect_uri");
    const std::string state = req.get_param_value("state");
    // A decision that is missing or unknown counts as a refusal. The client still gets its state
    // back, so its wait ends with an error instead of going on.
    if (req.get_param_value("decision") != "allow") {
      res.status = 302;
      res.set_header("Location", redirect + "?error=access_denied&state=" + url_encode(state));
      return;
    }
    auto user = s.store().local_user();
    auto code = random_hex(32);
    if (!user || !code) return page(res, 500, "Sign-in unavailable", "<p>The sign-in code could not be made.</p>");
    // Ties the code to the user, the challenge and the redirect address, which the exchange
    // compares again. A code made at second 1000 expires at 1300: it is taken at 1299 and refused
    // at 1300.
    OAuthCode c{user->id, req.get_param_value("code_challenge"), redirect, s.now() + kCodeSeconds};
    // Stored before the redirect is sent, since the client may try to exchange the code as soon as
    // it arrives.
    if (auto r = insert_oauth_code(s.store(), *code, c); !r) {
      return page(res, 500, "Sign-in unavailable", "<p>The sign-in code could not be stored.</p>");
    }
    res.status = 302;
    res.set_header("Location", redirect + "?code=" + *code + "&state=" + url_encode(state));
  });

  auto redirect_handler = [hub](const Req& req, Res& res) {
    const std::string state = req.get_param_value("state");
    json msg = {{"state", state}, {"code", req.get_param_value("code")}, {"error", req.get_param_value("error")}};
    // The state picks the waiting client. A cancelled sign-in is delivered as well, with the error
    // filled in and the code empty, so the app learns of it; only then is the page for the browser
    // chosen.
    if (state.empty() || !hub->deliver(state, RealtimeEvent{"@oauth2", msg.dump()})) {
      return page(res, 404, "Sign-in not completed",
                  "<p>No Tessaro Editor window is waiting for this sign-in. Start it again from the app.</p>");
    }
    if (!req.get_param_value("error").empty()) {
      return page(res, 200, "Sign-in cancelled", "<p>You can close this window and return to Tessaro Editor.</p>");
    }
    page(res, 200, "Signed in", "<p>You can close this window and return to Tessaro Editor.</p>");
  };
  s.route(Method::Get, "/api/oauth2-redirect", "oauth2-redirect", redirect_handler);
  s.route(Method::Post, "/api/oauth2-redirect", "oauth2-redirect", redirect_handler);

  s.route(Method::Post, "/api/collections/users/auth-with-oauth2", "auth-with-oauth2",
          [&s, secret](const Req& req, Res& res) {
            auto body = parse_json(req.body);
            if (!body || !body->is_object()) return record_error(res, 400, "Failed to load the submitted data.");
            const json& b = *body;
            // A field that is absent or not a string reads as empty, so both cases end up among
            // the missing ones below.
            auto text = [&](const char* k) { return b.contains(k) && b[k].is_string() ? b[k].get<std::string>() : ""; };
            json missing = json::object();
            // Collects the blank fields first and reports them in one answer. This and the
            // provider check come before the code is taken, so an incomplete request doesn't use
            // it up.
            for (const char* k : {"provider", "code", "codeVerifier", "redirectURL"}) {
              if (text(k).empty()) missing[k] = {{"code", "validation_required"}, {"message", "Cannot be blank."}};
            }
            if (!missing.empty()) return record_error(res, 400, "Failed to authenticate.", missing);
            if (text("provider") != "google") {
              return record_error(res, 400, "Failed to authenticate.",
                                  {{"provider", {{"code", "validation_invalid_provider"},
                                                 {"message", "Provider with name \"" + text("provider") + "\" is missing or is not enabled."}}}});
            }
            // The code is used up by this attempt whatever its outcome, so a wrong verifier
            // cannot be retried against it.
            auto taken = take_oauth_code(s.store(), text("code"));
            // Two layers: the outer one fails when the store does, which is a 500, while an empty
            // inner one means there is no such code, which is handled below as a failed sign-in.
            if (!taken) return record_error(res, 500, "Something went wrong while processing your request.");
            const auto& c = *taken;
            // The test for an empty result must come first, as the others look inside it. All
            // these failures share one answer, so the client can't tell which check it failed.
            if (!c || c->expires_at <= s.now() || c->redirect_uri != text("redirectURL") ||
                challenge_of(text("codeVerifier")) != c->challenge) {
              return record_error(res, 400, "Failed to authenticate.");
            }
            // The user is read now and not when the code was made, so an account disabled in
            // between is still turned away.
            auto row = find_user(s.store(), c->user_id);
            if (!row || !*row) return record_error(res, 400, "Failed to authenticate.");
            if ((*row)->user.disabled) return record_error(res, 403, "The account is disabled.");
            send_json(res, 200, auth_answer(s, secret, **row));
          });

  s.route(Method::Post, "/api/collections/users/auth-refresh", "auth-refresh", [&s, secret](const Req& req, Res& res) {
    // On failure authenticate_token is given the response to fill in, so the handler just returns.
    // This route takes the token in its raw form, unlike the billing routes, which expect Bearer.
    auto user = authenticate_token(s, secret, req, res, TokenForm::Raw);
    if (!user) return;
    // Loads the full row because the answer needs created_at, and so that the client gets the
    // account's present details with its new token.
    auto row = find_user(s.store(), user->id);
    if (!row || !*row) return record_error(res, 500, "Something went wrong while processing your request.");
    send_json(res, 200, auth_answer(s, secret, **row));
  });
}

}  // namespace tessaro::localcloud
