#pragma once
// The error for an AI server's refusal: its status and one hint for the user. The body is
// looked at only for context-limit wording, and never copied into the text.
#include "base/error.h"
#include "cloud/http_client.h"

namespace tessaro::ai {

Error provider_error(const cloud::HttpResponse& response);

}  // namespace tessaro::ai
