#pragma once
// The chat-completions endpoint of an AI server: the server's base URL with
// "/chat/completions" appended, unless the URL already names that endpoint.
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessaro::ai {

Result<std::string> chat_completions_url(std::string_view server_url);

}  // namespace tessaro::ai
