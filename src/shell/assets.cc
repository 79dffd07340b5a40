/*
 * Looks up the embedded interface files by URL path and provides what an HTTP reply needs with
 * them: the MIME type, an entity tag and the test for an unchanged copy. find_asset cleans the
 * path and fills in the type through mime_for; the bytes it returns can go to asset_etag, whose
 * result etag_matches compares with the request header.
 */
#include "shell/assets.h"

#include <array>
#include <map>
#include <mutex>
#include <utility>

#include "base/crypto.h"
#include "base/embedded.h"
#include "base/text.h"

namespace tessaro::shell {

std::string mime_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".opus", "audio/ogg"},
      {".wasm", "application/wasm"},
  }};
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // The dot must come after the last slash: in "v1.2/readme" it belongs to the folder, so the file
  // has no extension.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext = to_lower(path.substr(dot));
    for (auto& [e, m] : kTypes)
      if (e == ext) return std::string(m);
  }
  return "application/octet-stream";
}

std::optional<Asset> find_asset(std::string_view url_path) {
  // Without a "?" or "#" the search gives npos and substr keeps the whole path.
  // "/assets/app.js?v=2" ends up as "assets/app.js".
  std::string_view p = url_path.substr(0, url_path.find_first_of("?#"));
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  std::string rel = p.empty() ? "index.html" : std::string(p);
  // Embedded names never contain these; refusing them keeps a crafted path from matching
  // anything by accident.
  if (rel.find("..") != std::string::npos || rel.find('\\') != std::string::npos || rel.find("//") != std::string::npos)
    return std::nullopt;
  auto data = embedded::find(embedded::frontend_files(), rel);
  if (!data) return std::nullopt;
  return Asset{*data, mime_for(rel)};
}

// The cache is keyed by the address of the data, not its content or length. Pass only whole
// embedded files: a buffer whose address is reused would get the tag of the earlier bytes. The
// lock is held while hashing, so concurrent callers wait and each file is hashed once.
std::string asset_etag(std::string_view data) {
  static std::mutex mu;
  static std::map<const char*, std::string> known;  // embedded bytes never move
  std::lock_guard lock(mu);
  auto [it, fresh] = known.try_emplace(data.data());
  if (fresh) it->second = "\"" + hex_encode(sha256(data)).substr(0, 32) + "\"";
  return it->second;
}

// Checks the comma-separated items one by one, dropping a "W/" prefix so weak and strong forms
// compare equal. For the header W/"ab", "cd" the tag "cd" matches in the second round.
bool etag_matches(std::string_view if_none_match, std::string_view etag) {
  size_t pos = 0;
  while (pos <= if_none_match.size()) {
    size_t comma = if_none_match.find(',', pos);
    std::string_view item = trim(if_none_match.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == "*" || item == etag) return true;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return false;
}

}  // namespace tessaro::shell
