#pragma once
// One request of the transcription protocol: through the retry loop (429, and gateway errors
// when asked), with a song-length refusal handed straight back instead of retried.
#include <functional>
#include <string>

#include "cloud/httpretry.h"

namespace tessaro::cloud {

bool is_song_limit_response(const HttpResponse& r);

// Transport errors read "error making <what> request: ... Check your network connection.";
// the caller judges the response's status.
Result<HttpResponse> tessaro_round_trip(const Ctx& ctx, const httpretry::Client& client, const std::string& what,
                                        bool retry_gateway,
                                        const std::function<Result<HttpRequest>()>& new_request);

}  // namespace tessaro::cloud
