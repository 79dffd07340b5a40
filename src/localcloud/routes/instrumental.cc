// The instrumental pieces API: preflight (may this user have pieces), editor/ensure (request
// the words; new ones are charged and queued), editor/status (poll), editor/pieces (signed
// https URLs of the ready pieces), the re-upload of a song the service no longer holds, and
// the pre-signed piece downloads themselves.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "base/utc_time.h"
#include "localcloud/server/http_util.h"
#include "localcloud/server/requests.h"
#include "localcloud/engines/instrumental.h"
#include "localcloud/server/service.h"
#include "localcloud/store/transaction.h"

namespace tessaro::localcloud {

namespace {

using Req = httplib::Request;
using Res = httplib::Response;

constexpr int kWordLimit = kPieceWordLimit;
// 15 MiB, which is 15,728,640 bytes. The route's body cap and the check in reupload share this
// constant, so both refuse at the same size.
constexpr size_t kReuploadLimit = size_t{15} << 20;
// In seconds of the service clock: a URL made at 1000 carries expires=1600 and is refused from
// 1600 on.
constexpr int64_t kPieceUrlTtl = 600;
// An upload untouched this long is dropped: the client must send the song again.
constexpr int64_t kUploadRetention = 24 * 3600;
// One byte more than 96 MiB, 100,663,297 in all; used when an "oversized" rule names no size of
// its own.
constexpr size_t kOversizedDefault = (size_t{96} << 20) + 1;

void bad(Res& res, const std::string& message) { refuse(res, 400, "bad_request", "INVALID_REQUEST", message); }

// Decodes the body shared by ensure, status and pieces. The decoder's error brings its own status
// and code, so a refusal need not be a 400. An empty return means res already holds the answer.
std::optional<PieceRequest> read_request(const Req& req, Res& res) {
  auto r = decode_piece_request(req.body);
  if (!r) {
    const BadRequest& e = r.error();
    refuse(res, e.status, e.error, e.code, e.message);
    return std::nullopt;
  }
  return std::move(*r);
}

// Another user's upload gets the same 404 as an unknown id, so the answer does not reveal that the
// id exists. The caller receives a copy: a change such as a new last_seen lasts only once it is
// passed to update_upload.
std::optional<Upload> owned_upload(Service& s, const User& user, const std::string& id, Res& res) {
  auto u = s.store().find_upload(id);
  if (!u) {
    refuse(res, 500, "internal", "STORE_ERROR", u.error().text());
    return std::nullopt;
  }
  if (!*u || (*u)->user_id != user.id) {
    refuse(res, 404, "not_found", "UPLOAD_NOT_FOUND", "No upload has that id.");
    return std::nullopt;
  }
  return **u;
}

// The exact text that gets signed. piece_url and download both build it here, because a signature
// matches only if both sides use the same bytes. For the id pc_a and the expiry 1600 the four
// lines are GET, piece, pc_a and 1600.
std::string piece_message(const std::string& id, int64_t expires) {
  return format("GET\npiece\n%s\n%d", {id, expires});
}

// The expiry appears in the query as well as in the signed text: download needs it to rebuild the
// message, and altering it there no longer fits the signature.
std::string piece_url(Service& s, const std::string& id) {
  const int64_t expires = s.now() + kPieceUrlTtl;
  return format("%s/pieces/%s.wav?expires=%d&signature=%s",
                {s.base_url(), id, expires, s.url_signature(piece_message(id, expires))});
}

// Turns the real answer into a scripted wrong one: words stuck pending or failed, wrong
// counts, piece URLs the client must refuse, a refusal reason.
void apply_answer_fault(const FaultRule& f, json& words, json& pieces, std::vector<std::string>& piece_ids,
                        json& out) {
  const json& p = f.params;
  if (f.kind == "pending" || f.kind == "failed") {
    // Zero-based positions in the request's word list. "failed" takes them from params.words,
    // ignoring entries that are not unsigned integers, or hits only the first word when there is
    // no such list; "pending" hits every word and leaves this set empty.
    std::set<size_t> which;
    if (f.kind == "failed" && p.contains("words") && p["words"].is_array()) {
      for (const auto& i : p["words"])
        if (i.is_number_unsigned()) which.insert(i.get<size_t>());
    } else if (f.kind == "failed") {
      which.insert(0);
    }
    // A word that is no longer ready must not come with audio, so the pieces of the changed words
    // are collected by id and filtered out below.
    std::set<std::string> dropped;
    for (size_t i = 0; i < words.size(); ++i) {
      if (f.kind == "pending" || which.count(i)) {
        words[i]["status"] = f.kind;
        if (words[i].contains("pieceId")) dropped.insert(words[i]["pieceId"].get<std::string>());
      }
    }
    // pieces and piece_ids run in parallel, index by index. Both are rebuilt together so that
    // piece_ids[i] still names pieces[i].
    json kept = json::array();
    std::vector<std::string> kept_ids;
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (dropped.count(piece_ids[i])) continue;
      kept.push_back(pieces[i]);
      kept_ids.push_back(piece_ids[i]);
    }
    pieces = std::move(kept);
    piece_ids = std::move(kept_ids);
  } else if (f.kind == "wordCount") {
    // The default of -1 leaves one word too few. Just one of the two loops below does anything:
    // three words with delta -2 become one, and with delta 2 become five, the last word being
    // repeated. Removal stops at an empty list.
    const int delta = p.contains("delta") && p["delta"].is_number_integer() ? p["delta"].get<int>() : -1;
    for (int i = 0; i < -delta && !words.empty(); ++i) words.erase(words.size() - 1);
    for (int i = 0; i < delta; ++i) words.push_back(words.empty() ? json{{"status", "ready"}} : words.back());
  } else if (f.kind == "extraPieces") {
    // Repeats the first piece until there is one piece more than there are words: three words and
    // two pieces end with four pieces. Without a piece to copy nothing is added, which also ends
    // the loop.
    while (!pieces.empty() && pieces.size() <= words.size()) {
      pieces.push_back(pieces[0]);
      piece_ids.push_back(piece_ids[0]);
    }
  } else if (f.kind == "pieceUrl") {
    const std::string scheme = p.value("scheme", std::string("https"));
    const std::string user_info = p.value("userInfo", std::string());
    // With an index only that piece's URL is rewritten; without one, all of them are.
    const bool one = p.contains("index") && p["index"].is_number_unsigned();
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (one && i != p["index"].get<size_t>()) continue;
      std::string url = pieces[i]["url"].get<std::string>();
      // The three skipped characters are the "://" itself, so rest starts at the host. The
      // signature in the query is kept, and only the scheme and an optional user part before the
      // host change.
      std::string rest = url.substr(url.find("://") + 3);
      if (!user_info.empty()) rest = user_info + "@" + rest;
      pieces[i]["url"] = scheme + "://" + rest;
    }
  } else if (f.kind == "reason") {
    out["reason"] = p.value("reason", std::string("insufficient-credits"));
  }
}

// Passed to take so that answer picks up just the kinds apply_answer_fault handles. A new kind
// must be added in both places. Kinds such as "staleUpload" and "oversized" are asked for
// elsewhere, with their own predicates.
bool is_answer_fault(const std::string& k) {
  return k == "pending" || k == "failed" || k == "wordCount" || k == "extraPieces" || k == "pieceUrl" ||
         k == "reason";
}

// The answer of ensure, status and pieces: one status per requested word, in order, and for
// pieces the signed URLs of the ready ones (each piece once).
void answer(Service& s, const std::string& endpoint, const std::vector<WordRange>& words,
            const std::vector<std::optional<Piece>>& found, bool with_pieces, Res& res) {
  json out = json::object();
  json list = json::array();
  json pieces = json::array();
  // The ids of the pieces listed so far, in the order of pieces. They serve to list a shared piece
  // once and let a fault match pieces to words.
  std::vector<std::string> piece_ids;
  for (size_t i = 0; i < words.size(); ++i) {
    json w = {{"start", words[i].start}, {"end", words[i].end}};
    w["status"] = found[i] ? found[i]->status : "failed";
    // A working mark for apply_answer_fault, which needs to know which piece belongs to which
    // word. It is erased before the answer is sent.
    if (found[i]) w["pieceId"] = found[i]->id;
    list.push_back(std::move(w));
    // Two words that share a piece both appear in the word list, but the second finds the id
    // already in piece_ids and adds no further URL.
    if (with_pieces && found[i] && found[i]->status == "ready" &&
        std::find(piece_ids.begin(), piece_ids.end(), found[i]->id) == piece_ids.end()) {
      const Piece& p = *found[i];
      ordered_json o;
      o["url"] = piece_url(s, p.id);
      o["pieceStart"] = p.piece_start;
      o["pieceEnd"] = p.piece_end;
      o["coreStart"] = p.core_start;
      o["coreEnd"] = p.core_end;
      pieces.push_back(json::parse(o.dump()));
      piece_ids.push_back(p.id);
    }
  }
  // The fault is applied to the finished answer, so the store and the maker's work are untouched,
  // and a later request without a fault shows the real state.
  if (auto f = s.faults().take(endpoint, is_answer_fault)) apply_answer_fault(*f, list, pieces, piece_ids, out);
  for (auto& w : list) w.erase("pieceId");
  out["words"] = std::move(list);
  if (with_pieces) out["pieces"] = std::move(pieces);
  send_json(res, 200, out);
}

// An upload is stale when its file is missing or when more than 24 hours have passed since
// last_seen; at exactly 86,400 seconds it still counts as held. A successful ensure or reupload
// renews last_seen, while status and pieces do not.
bool stale(Service& s, const Upload& u) {
  return !path_exists(s.upload_path(u.id)) || s.now() - u.last_seen > kUploadRetention;
}

// The error code overload keeps remove from throwing, and its result is ignored. A missing file is
// therefore fine, which ensure relies on when it drops the same upload twice. The upload's record
// stays, so reupload can still find it.
void drop_upload_file(Service& s, const Upload& u) {
  std::error_code ec;
  std::filesystem::remove(s.upload_path(u.id), ec);
}

// The start of the UTC day of a service-clock time: daily allowances roll over at midnight.
int64_t day_start(int64_t t) { return t - ((t % 86400) + 86400) % 86400; }

void preflight(Service& s, const Req& req, Res& res) {
  auto user = authenticate(s, req, res);
  if (!user) return;
  auto plan = s.store().plan_of(*user);
  if (!plan) return refuse(res, 500, "internal", "STORE_ERROR", plan.error().text());
  // The day begins at the last multiple of 86,400: a time of 90,000 gives 86,400. Moving the
  // control clock past midnight thus opens a new day's allowance.
  auto used = instrumental_words_on_day(s.store(), user->id, day_start(s.now()));
  if (!used) return refuse(res, 500, "internal", "STORE_ERROR", used.error().text());
  // An allowance of zero means the plan has no pieces at all and is not reported as a reached cap.
  // With an allowance of 20, the cap is hit once 20 words are used.
  const bool plan_allowed = plan->instrumental_allowance > 0;
  const bool cap_hit = plan_allowed && *used >= plan->instrumental_allowance;
  const bool allowed = plan_allowed && !cap_hit && user->credits > 0;
  ordered_json a;
  a["editorSessions"] = true;
  a["enabled"] = true;
  a["planAllowed"] = plan_allowed;
  a["fairUseCapHit"] = cap_hit;
  a["allowed"] = allowed;
  a["wordLimit"] = kWordLimit;
  a["creditsRemaining"] = user->credits;
  // The plan and the cap outrank the balance: a user with a reached cap and no credits is told
  // "not-eligible". The member is absent when the user is allowed.
  if (!allowed) a["reason"] = (!plan_allowed || cap_hit) ? "not-eligible" : "insufficient-credits";
  a["freePoolEmpty"] = false;
  // The scripted answer is merged over the real one: a null removes a member, any other value
  // replaces or adds it, and members not named keep their real values.
  if (auto f = s.faults().take("instrumental-preflight", [](const std::string& k) { return k == "availability"; })) {
    if (f->params.contains("answer") && f->params["answer"].is_object()) {
      for (const auto& [k, v] : f->params["answer"].items()) {
        if (v.is_null()) {
          a.erase(k);
        } else {
          a[k] = v;
        }
      }
    }
  }
  res.status = 200;
  // The ordered object is written out directly, which keeps its members in the order they were set
  // above.
  res.set_content(a.dump(), "application/json");
}

// Works in three stages: refusals that change no piece, one transaction that creates, charges and
// resets pieces, and after its commit the hand-over to the maker. It is repeatable: words that
// already have a piece are neither charged nor created again.
void ensure(Service& s, PieceMaker& maker, const Req& req, Res& res) {
  auto user = authenticate(s, req, res);
  if (!user) return;
  auto pr = read_request(req, res);
  if (!pr) return;
  auto up = owned_upload(s, *user, pr->upload_id, res);
  if (!up) return;
  auto plan = s.store().plan_of(*user);
  if (!plan) return refuse(res, 500, "internal", "STORE_ERROR", plan.error().text());
  if (plan->instrumental_allowance <= 0) {
    return refuse(res, 403, "instrumental_not_allowed", "INSTRUMENTAL_NOT_ALLOWED",
                  "Your plan does not include instrumental replacement.");
  }
  if (user->credits <= 0) {
    return refuse(res, 402, "insufficient_credits", "INSUFFICIENT_CREDITS",
                  "Your account does not have enough credits.");
  }
  // The fault removes the real file instead of faking the refusal. The stale test below then fails
  // by itself, and the upload stays unusable until reupload puts the song back.
  if (s.faults().take("instrumental-ensure", [](const std::string& k) { return k == "staleUpload"; })) {
    drop_upload_file(s, *up);
  }
  if (stale(s, *up)) {
    drop_upload_file(s, *up);
    return refuse(res, 409, "instrumental_requires_upload", "UPLOAD_EXPIRED",
                  "The service no longer holds this song; upload it again.");
  }

  // One slot per requested word, in request order, because answer pairs words and pieces by index.
  // A slot still empty after the transaction marks a duplicate.
  std::vector<std::optional<Piece>> found(pr->words.size());
  std::vector<std::string> queue;
  // A return inside the lambda leaves only the lambda. Each failing path must set this flag along
  // with its refusal, or the code below would queue work and overwrite the answer.
  bool refused = false;
  // The new pieces, their charge and the retries land together or not at all.
  [&] {
    Transaction tx(s.store(), "instrumental");
    if (!tx.begun()) {
      refused = true;
      return refuse(res, 500, "internal", "STORE_ERROR", tx.begun().error().text());
    }
    // Read once, so that the day that is counted, the day that is charged and the timestamps agree
    // even when midnight passes during the request.
    const int64_t now = s.now();
    std::map<std::pair<int64_t, int64_t>, size_t> first;  // a word asked twice is one piece
    std::vector<size_t> fresh;
    for (size_t i = 0; i < pr->words.size(); ++i) {
      const auto& w = pr->words[i];
      // Words are compared by their whole microsecond bounds, the same key find_piece uses, and
      // not by the floating-point seconds. For the words A, B, A the third is skipped, its slot
      // stays empty, and it costs nothing.
      auto [it, inserted] = first.emplace(std::make_pair(w.start_us, w.end_us), i);
      if (!inserted) continue;
      auto p = find_piece(s.store(), up->id, w.start_us, w.end_us);
      if (!p) {
        refused = true;
        return refuse(res, 500, "internal", "STORE_ERROR", p.error().text());
      }
      found[i] = *p;
      if (!*p) fresh.push_back(i);
    }
    // Counted before the new words are recorded, so they enter the sum below only once, through
    // fresh.size().
    auto used = instrumental_words_on_day(s.store(), user->id, day_start(now));
    if (!used) {
      refused = true;
      return refuse(res, 500, "internal", "STORE_ERROR", used.error().text());
    }
    // Only new words count against the cap. With an allowance of 10 and 8 used, two new words pass
    // and three are refused as a whole; no part of the request is accepted.
    if (*used + static_cast<int64_t>(fresh.size()) > plan->instrumental_allowance) {
      refused = true;
      return refuse(res, 403, "instrumental_cap_reached", "INSTRUMENTAL_CAP_REACHED",
                    format("Your plan's %d instrumental words for today are used.", {plan->instrumental_allowance}));
    }
    double seconds = 0;
    for (size_t i : fresh) {
      auto id = random_id("pc_");
      if (!id) {
        refused = true;
        return refuse(res, 500, "internal", "INTERNAL_ERROR", id.error().text());
      }
      Piece p;
      p.id = *id;
      p.upload_id = up->id;
      p.user_id = user->id;
      p.start_us = pr->words[i].start_us;
      p.end_us = pr->words[i].end_us;
      p.status = "pending";
      p.created_at = p.updated_at = now;
      if (auto r = insert_piece(s.store(), p); !r) {
        refused = true;
        return refuse(res, 500, "internal", "STORE_ERROR", r.error().text());
      }
      // Usage is the summed length of the new words: 1.0 to 1.5 and 2.0 to 2.25 add up to 0.75
      // seconds. Retries do not add to it.
      seconds += pr->words[i].end - pr->words[i].start;
      queue.push_back(p.id);
      found[i] = std::move(p);
    }
    // A request without new words writes no usage record; the empty result counts as success.
    if (auto r = fresh.empty() ? Result<>()
                               : record_instrumental_usage(s.store(), user->id, up->id, "desktop", seconds,
                                                           utc_text(now, UtcForm::Day), now);
        !r) {
      refused = true;
      return refuse(res, 500, "internal", "STORE_ERROR", r.error().text());
    }
    // Failed words are tried again (free: they were charged once), and so are pieces whose
    // file has gone.
    for (auto& p : found) {
      if (!p) continue;
      // Pieces created above are pending and so do not match, which keeps them from being queued
      // twice. Empty duplicate slots were skipped, so a retried piece is queued once too.
      if (p->status == "failed" || (p->status == "ready" && !path_exists(maker.piece_path(p->id)))) {
        p->status = "pending";
        p->error.clear();
        p->updated_at = now;
        if (auto r = update_piece(s.store(), *p); !r) {
          refused = true;
          return refuse(res, 500, "internal", "STORE_ERROR", r.error().text());
        }
        queue.push_back(p->id);
      }
    }
    // Renewing last_seen belongs to the same transaction. The commit is tried only if this update
    // succeeded, and r then carries whichever error came first.
    up->last_seen = now;
    auto r = s.store().update_upload(*up);
    if (r) r = tx.commit();
    if (!r) {
      refused = true;
      return refuse(res, 500, "internal", "STORE_ERROR", r.error().text());
    }
  }();
  if (refused) return;
  // Queued only after the commit, so the maker is never given a piece whose row could still be
  // rolled back.
  for (const auto& id : queue) maker.enqueue(id);
  // Duplicates answer with their first occurrence's piece.
  for (size_t i = 0; i < pr->words.size(); ++i) {
    if (found[i]) continue;
    // The first match is the first occurrence, whose slot the transaction filled. For A, B, A the
    // third slot copies the first, including a status that was just reset to pending.
    for (size_t j = 0; j < i; ++j) {
      if (pr->words[j].start_us == pr->words[i].start_us && pr->words[j].end_us == pr->words[i].end_us) {
        found[i] = found[j];
        break;
      }
    }
  }
  answer(s, "instrumental-ensure", pr->words, found, false, res);
}

// status and pieces: what became of the words an ensure asked for.
void report(Service& s, const std::string& endpoint, bool with_pieces, const Req& req, Res& res) {
  // Read-only: it charges nothing, queues nothing and does not check whether the song is still
  // held. Progress made since ensure shows up because each word is looked up again.
  auto user = authenticate(s, req, res);
  if (!user) return;
  auto pr = read_request(req, res);
  if (!pr) return;
  auto up = owned_upload(s, *user, pr->upload_id, res);
  if (!up) return;
  std::vector<std::optional<Piece>> found;
  for (const auto& w : pr->words) {
    auto p = find_piece(s.store(), up->id, w.start_us, w.end_us);
    if (!p) return refuse(res, 500, "internal", "STORE_ERROR", p.error().text());
    // One unknown word refuses the whole request, so found has an entry for every word when answer
    // indexes it.
    if (!*p) {
      return refuse(res, 409, "instrumental_not_requested", "NOT_REQUESTED",
                    "A word was never requested with ensure.");
    }
    found.push_back(*p);
  }
  answer(s, endpoint, pr->words, found, with_pieces, res);
}

void reupload(Service& s, const Req& req, Res& res) {
  auto user = authenticate(s, req, res);
  if (!user) return;
  const std::string id = req.get_param_value("uploadId");
  if (id.empty()) return bad(res, "\"uploadId\" is required.");
  auto up = owned_upload(s, *user, id, res);
  if (!up) return;
  if (req.body.size() > kReuploadLimit) {
    return refuse(res, 413, "source-too-large", "FILE_TOO_LARGE", "Songs up to 15 MiB can be sent again.");
  }
  if (req.body.empty()) return bad(res, "The body must hold the song.");
  // Only the very song of the upload may take its place: its pieces and its transcript
  // belong to those bytes.
  if (hex_encode(sha256(req.body)) != up->file_hash) {
    return refuse(res, 409, "upload_mismatch", "HASH_MISMATCH", "This file is not the song of that upload.");
  }
  // The file goes first and last_seen second, since stale looks at both. If the file cannot be
  // stored, the old last_seen stays and the upload is not reported as renewed.
  if (auto r = replace_file(s.upload_path(up->id), req.body, 0600); !r) {
    return refuse(res, 500, "internal", "STORAGE_ERROR", "The file could not be stored.");
  }
  up->last_seen = s.now();
  if (auto r = s.store().update_upload(*up); !r) return refuse(res, 500, "internal", "STORE_ERROR", r.error().text());
  res.status = 204;
}

void send_oversized(const FaultRule& f, Res& res) {
  const json& p = f.params;
  const size_t bytes = p.contains("bytes") && p["bytes"].is_number_unsigned() ? p["bytes"].get<size_t>()
                                                                             : kOversizedDefault;
  const bool declared = p.value("declared", true);
  // One 64 KiB block serves the whole body, so a large answer needs little memory. It is shared
  // with the provider because httplib calls that after this function has returned.
  auto zeros = std::make_shared<std::string>(size_t{64} << 10, '\0');
  auto provide = [zeros, bytes](size_t offset, httplib::DataSink& sink) {
    if (offset >= bytes) {
      sink.done();
      return true;
    }
    // The last block is cut to what remains: 100,000 bytes go out as 65,536 and then 34,464.
    return sink.write(zeros->data(), std::min(zeros->size(), bytes - offset));
  };
  res.status = 200;
  // A declared size lets the client see the length in the headers before reading. Without it the
  // body is chunked, and the client learns the size only by counting; the provider's done call
  // then ends the stream.
  if (declared) {
    res.set_content_provider(bytes, "audio/wav",
                             [provide](size_t offset, size_t, httplib::DataSink& sink) { return provide(offset, sink); });
  } else {
    res.set_chunked_content_provider("audio/wav", provide);
  }
}

// There is no user check here: the signature over id and expiry takes its place, so the URL can be
// fetched without a session.
void download(Service& s, PieceMaker& maker, const Req& req, Res& res) {
  const std::string id = req.matches[1];
  const std::string expires_text = req.get_param_value("expires");
  const std::string signature = req.get_param_value("signature");
  int64_t expires = 0;
  // from_chars stops at the first character that is not a digit, so the whole text must have been
  // consumed: "1600x" is refused although 1600 was read. Empty and overflowing values set ec.
  auto [end, ec] = std::from_chars(expires_text.data(), expires_text.data() + expires_text.size(), expires);
  const std::string want = s.url_signature(piece_message(id, expires));
  if (ec != std::errc() || end != expires_text.data() + expires_text.size() || !constant_time_equal(signature, want)) {
    return refuse(res, 403, "forbidden", "SIGNATURE_MISMATCH", "The piece URL is not valid.");
  }
  // Tested after the signature, so a changed expiry is reported as a mismatch and only a genuine
  // URL as expired.
  if (expires <= s.now()) return refuse(res, 403, "forbidden", "PIECE_URL_EXPIRED", "The piece URL has expired.");
  auto p = piece_by_id(s.store(), id);
  if (!p) return refuse(res, 500, "internal", "STORE_ERROR", p.error().text());
  if (!*p || (*p)->status != "ready") return refuse(res, 404, "not_found", "PIECE_NOT_FOUND", "No such piece.");
  if (auto f = s.faults().take("instrumental-piece", [](const std::string& k) { return k == "oversized"; })) {
    return send_oversized(*f, res);
  }
  auto bytes = read_file(maker.piece_path(id));
  // The row can say ready while the file is gone. The next ensure for that word notices this and
  // queues the piece again without a charge.
  if (!bytes) return refuse(res, 404, "not_found", "PIECE_NOT_FOUND", "The piece's audio is gone.");
  res.status = 200;
  res.set_content(std::move(*bytes), "audio/wav");
}

}  // namespace

void add_instrumental_routes(Service& s) {
  // The raw pointer is taken before ownership moves to the service. The handlers keep that
  // pointer, so the maker must stay alive for as long as the routes can be called.
  auto owned = std::make_unique<PieceMaker>(s);
  PieceMaker* maker = owned.get();
  s.add_background(std::move(owned));

  const std::string base = "/api/protected/instrumental/";
  s.route(Method::Get, base + "preflight", "instrumental-preflight",
          [&s](const Req& req, Res& res) { preflight(s, req, res); });
  s.route(Method::Post, base + "editor/ensure", "instrumental-ensure",
          [&s, maker](const Req& req, Res& res) { ensure(s, *maker, req, res); });
  s.route(Method::Post, base + "editor/status", "instrumental-status",
          [&s](const Req& req, Res& res) { report(s, "instrumental-status", false, req, res); });
  s.route(Method::Post, base + "editor/pieces", "instrumental-pieces",
          [&s](const Req& req, Res& res) { report(s, "instrumental-pieces", true, req, res); });
  // The cap repeats the limit and wording of reupload's own check, so the client sees the same 413
  // from either place.
  BodyCap song;
  song.bytes = kReuploadLimit;
  song.refuse = [](Res& res) {
    refuse(res, 413, "source-too-large", "FILE_TOO_LARGE", "Songs up to 15 MiB can be sent again.");
  };
  s.route(Method::Put, base + "upload", "instrumental-upload",
          [&s](const Req& req, Res& res) { reupload(s, req, res); }, std::move(song));
  // The pattern admits only letters, digits and underscores, so no dot or slash reaches piece_path
  // through the id. Ids made with the pc_ prefix need the underscore.
  s.route(Method::Get, R"(/pieces/([A-Za-z0-9_]+)\.wav)", "instrumental-piece",
          [&s, maker](const Req& req, Res& res) { download(s, *maker, req, res); });
}

}  // namespace tessaro::localcloud
