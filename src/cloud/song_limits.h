#pragma once
// The plan's song-length limit: where it comes from (per call, environment, cache, service,
// fall-back 8 minutes), and the local refusal raised before anything is uploaded.
#include <filesystem>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "proc/tools.h"

namespace tessaro::cloud {

inline constexpr int kFallbackSongMinutes = 8;
inline const std::string kMaxSongMinutesKey = "tessaro.maxSongMinutes";
inline const std::string kDesktopTranscriptionKey = "tessaro.desktopTranscription";

Ctx with_max_song_minutes(const Ctx& ctx, int minutes);  // attached only when above 0
Ctx with_desktop_transcription(const Ctx& ctx);

int resolve_max_song_minutes(const Ctx& ctx, const std::string& base_url, const std::string& api_key);
int fetch_max_song_minutes(const Ctx& ctx, const std::string& base_url, const std::string& api_key);
int parse_max_song_minutes(std::string_view text);
// The limits answer's whole minutes ({"maxSongMinutes": n}, 1 to 1440); 0 for anything else.
// The body is at most 1 MiB (the request's cap) and nests at most kMaxJsonDepth.
int parse_limits_answer(std::string_view body);
Result<> check_song_length(int limit_minutes, double duration_seconds);
std::string song_too_long_message(int limit_minutes, double duration_seconds);
std::string format_song_duration(double seconds);
// ffprobe's format duration in seconds.
Result<double> probe_audio_duration(const proc::ToolRunner& tools, const std::filesystem::path& path);

}  // namespace tessaro::cloud
