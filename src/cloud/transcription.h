#pragma once
// One transcription job on the cloud service: reserve an upload (waiting in the queue when the
// service is at capacity), PUT the file to its pre-signed URL, start the job and poll it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "effects/words.h"
#include "proc/tools.h"

namespace tessaro::cloud {

struct TranscriptionResult {
  std::string upload_id;
  std::string upload_hash;
  std::string provider = "tessaro";
  std::string text;
  std::vector<effects::CoreWord> words;
  json raw;
};

struct TranscribeOptions {
  std::string language_code = "en";
  // Receives "queued" and "transcribing".
  std::function<void(const std::string&)> progress;
  proc::ToolRunner tools = proc::ToolRunner::core();
};

Result<TranscriptionResult> transcribe_audio_with_tessaro_backend_progress(const Ctx& ctx,
                                                                           const std::filesystem::path& file,
                                                                           const std::string& api_key,
                                                                           const std::string& base_url,
                                                                           const TranscribeOptions& opts);

// The service's answers, read on their own so each can be checked against any bytes. An answer
// is one JSON object (nesting at most kMaxJsonDepth, base/json.h) of at most the HTTP client's
// body limit; a member of the wrong type makes the whole answer malformed.
struct PrepareAnswer {
  std::string upload_id, object_key, upload_url, expires_at, content_type, status;
};
struct StatusAnswer {
  std::string status, error_code, error_message, text;
  bool requires_review = false;
  std::vector<effects::CoreWord> words;
  json raw;
};
// More words than a day of speech is no transcript: refused before any word is copied.
inline constexpr size_t kMaxAnswerWords = 500000;
Result<PrepareAnswer> decode_prepare_answer(std::string_view body);
// The job id.
Result<std::string> decode_start_answer(std::string_view body);
Result<StatusAnswer> decode_status_answer(std::string_view body);

std::string content_type_for_path(const std::string& path);
// Seconds, 0 when unknown (ffprobe first, then FFmpeg's own input description).
double estimate_audio_duration(const proc::ToolRunner& tools, const std::filesystem::path& path);
Result<std::string> file_hash(const std::filesystem::path& path);

// Steady clock used for the stall limit (tests move it instead of waiting 15 minutes).
void set_job_clock_hook(std::function<std::chrono::steady_clock::time_point()> fn);

inline constexpr auto kJobRequestTimeout = std::chrono::seconds(300);
inline constexpr auto kStallLimit = std::chrono::seconds(900);
// Status requests in a row that may fail to reach the service before the wait gives up.
inline constexpr int kLostPollsTolerated = 3;

}  // namespace tessaro::cloud
