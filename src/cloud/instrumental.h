#pragma once
// The client side of vocal-free pieces: the song's re-upload when the service dropped it, the
// ensure / status / pieces requests with their own throttling and waiting rules, and the
// guarded download of the pieces. Every outcome but plain success is a short reason word,
// never an error, so the caller can fall back to muting a word and say why.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "cloud/http_client.h"
#include "cloud/httpretry.h"
#include "effects/words.h"
#include "render/instrumental_plan.h"

namespace tessaro::cloud {

using render::InstrumentalPiece;

inline constexpr size_t kInstrumentalWordLimit = 200;
inline constexpr auto kInstrumentalMaxWait = std::chrono::seconds(10);
inline constexpr uint64_t kInstrumentalPieceLimit = 100663296;   // 96 MiB
inline constexpr uint64_t kInstrumentalTotalLimit = 201326592;   // 192 MiB
inline constexpr uint64_t kInstrumentalUploadLimit = 15728640;   // 15 MiB
// How long a render that uses pieces may take, the service's wait for them included: the
// editor's export and the batch tool's file are held to the same bound.
inline constexpr auto kInstrumentalRenderBound = std::chrono::seconds(2940);

using InstrumentalProgress = std::function<void(const std::string& stage, int current, int total)>;

struct RemoteInstrumentalOptions {
  std::string session_id;                      // empty: no request is made
  std::vector<effects::ReducedWord> words;     // only "instrumental" ones are sent
  std::filesystem::path dir;                   // where piece files go
  std::chrono::nanoseconds poll_delay = std::chrono::seconds(2);
  std::function<std::string(const Ctx&)> refresh_upload;  // re-uploads the song; may be empty
  std::vector<InstrumentalProgress> progress;
  // The wait for pending words ends here ("instrumental_pending"), on httpretry::now()'s
  // clock; none: only the context ends it.
  std::optional<std::chrono::system_clock::time_point> wait_until;
};

struct PreparedInstrumental {
  std::vector<InstrumentalPiece> pieces;  // downloaded, even when the reason is not empty
  std::string reason;                     // empty: success
};

// Re-uploads the song at song_path under upload_id; the reason is empty on success.
std::string refresh_instrumental_upload(const Ctx& ctx, const std::string& base_url, const std::string& api_key,
                                        const std::string& upload_id, const std::filesystem::path& song_path);

// Requests the pieces of the options' words, waits for them and downloads them. The client's
// redirect policy is overridden: no redirect is ever followed.
PreparedInstrumental prepare_editor_instrumental(const Ctx& ctx, httpretry::Client client, const std::string& base_url,
                                                 const std::string& api_key, const std::string& upload_id,
                                                 const RemoteInstrumentalOptions& options);

// The steps, for tests and the batch tool.
struct InstrumentalAnswer {
  std::string reason;
  std::vector<std::string> word_status;  // "ready", "pending", "failed"
  struct Piece {
    InstrumentalPiece piece;
    std::string url;
  };
  std::vector<Piece> pieces;
  std::string error;
};
struct InstrumentalReply {
  std::string reason;               // empty: success
  httpretry::Duration server_wait{0};
  InstrumentalAnswer answer;
};
InstrumentalReply request_instrumental(const Ctx& ctx, const httpretry::Client& client, const std::string& url,
                                       const std::string& api_key, size_t words, bool retry_5xx,
                                       const std::string& body);
InstrumentalReply retry_instrumental(const Ctx& ctx, const httpretry::Client& client, const std::string& url,
                                     const std::string& api_key, size_t words, bool retry_5xx, const std::string& body,
                                     httpretry::Duration poll_delay);
// Seconds or an HTTP date (negative when past); 0 for anything else.
httpretry::Duration instrumental_retry_after(std::string_view value);
// True only when the whole duration passed and the context is still live.
bool wait_instrumental(const Ctx& ctx, httpretry::Duration d);
struct DownloadedPiece {
  std::filesystem::path file;
  uint64_t size = 0;
};
Result<DownloadedPiece> download_instrumental(const Ctx& ctx, const httpretry::Client& client, const std::string& url,
                                              const std::filesystem::path& dir, uint64_t limit);
std::string instrumental_api_reason(int status, const std::string& error);
// An ensure / status / pieces answer as far as it decodes; false when the body is not the
// expected object. The body is at most 1 MiB (the requests' cap) and nests at most
// kMaxJsonDepth; the caller compares the counts of words and pieces with what it asked for.
bool decode_instrumental_answer(std::string_view body, InstrumentalAnswer& a);

}  // namespace tessaro::cloud
