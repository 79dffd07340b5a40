#pragma once
// Browser mode's dropped files: a page cannot hand the editor a path, only the file's bytes.
//   POST /bridge/upload?name=<file name>   body: the file's raw bytes
//   -> 200 {"path": "<absolute path>"}, or 4xx {"error": "<text>"}
// The body is written to disk as it arrives (never whole in memory) into a fresh folder of
// its own under the uploads folder, keeping the file's name, so the page then opens that path
// as if the user had chosen it. A body over the cap is refused from its Content-Length before
// any of it is read, and a chunked one as soon as it passes the cap.
#include <httplib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace tessaro::shell {

constexpr uint64_t kMaxUploadBytes = uint64_t{2} << 30;

// <user cache>/TessaroEditor/uploads.
Result<std::filesystem::path> uploads_dir();

// Empty when the name can be a file's name in a folder of ours; else why not.
std::string upload_name_problem(const std::string& name);

void handle_upload(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
                   const std::filesystem::path& root, uint64_t cap = kMaxUploadBytes);

}  // namespace tessaro::shell
