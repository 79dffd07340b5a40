/*
 * Turns the server URL a user typed into the endpoint to post to. libcurl's URL parser only judges
 * the text; the result is built from the trimmed original, so its spelling is kept.
 */
#include "ai/chat_url.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

#include "base/text.h"

namespace tessaro::ai {

namespace {

constexpr const char* kEndpointPath = "/chat/completions";

struct UrlParts {
  std::string scheme, host, path;
};

// libcurl allocates both the handle and the strings it returns, and each has its own release
// function, hence two deleters.
struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStrFree {
  void operator()(char* s) const { curl_free(s); }
};

std::string part(CURLU* u, CURLUPart which) {
  char* raw = nullptr;
  if (curl_url_get(u, which, &raw, 0) != CURLUE_OK || raw == nullptr) return "";
  std::unique_ptr<char, CurlStrFree> owned(raw);
  // The returned std::string is copied from raw before owned is destroyed, so the buffer is still
  // alive here.
  return raw;
}

// Any scheme is accepted here so that "ftp://..." can be told apart from text that is no URL.
std::optional<UrlParts> parse_url(const std::string& text) {
  std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
  if (!u) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  return UrlParts{part(u.get(), CURLUPART_SCHEME), part(u.get(), CURLUPART_HOST), part(u.get(), CURLUPART_PATH)};
}

}  // namespace

Result<std::string> chat_completions_url(std::string_view server_url) {
  std::string_view trimmed = trim(server_url);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed.empty()) return fail("AI server URL is required");
  const std::string url(trimmed);
  auto parts = parse_url(url);
  if (!parts || parts->scheme.empty() || parts->host.empty())
    return fail("AI server URL must include a valid http or https scheme");
  const std::string scheme = to_lower(parts->scheme);
  if (scheme != "http" && scheme != "https") return fail("AI server URL must use http or https");
  // Lower case serves the comparison only. A path of /v1/Chat/Completions is returned as typed,
  // while /v1/ has lost its slash above and becomes /v1/chat/completions.
  if (to_lower(parts->path).ends_with(kEndpointPath)) return url;
  return url + kEndpointPath;
}

}  // namespace tessaro::ai
