#pragma once
// Browser mode's songs: GET /bridge/media/<handle> answers the registered file's bytes with
// range requests (see media_range.h). The server's check of every /bridge/ path (token, Host,
// Origin) comes first, so only the editor's own page gets a byte.
#include <httplib.h>

#include <memory>
#include <string_view>

#include "app/media_registry.h"

namespace tessaro::shell {

inline constexpr const char* kBrowserMediaBase = "/bridge/media/";

// Adds the route and makes the registry hand out its addresses; without a registry, no route.
// Must come before any catch-all route of /bridge/.
void add_media_route(httplib::Server& server, std::shared_ptr<app::MediaRegistry> media);

// Answers one request for the song registered under `handle` (404 when there is none).
void serve_media_request(const app::MediaRegistry& media, std::string_view handle, const httplib::Request& req,
                         httplib::Response& res);

}  // namespace tessaro::shell
