#pragma once
// The files a render leaves beside its output or in a temporary folder while it runs, and
// the checks and clean-up around them: a process killed mid-render leaves its hidden partial
// output (and the editor's upload copies) behind, and only a later run can take them away.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessaro::render {

// Older than this, a temporary file of ours is no longer being written: every one of them
// is written to continuously while its run is alive.
inline constexpr auto kStaleAfter = std::chrono::hours(1);

// The pattern (one '*' for the random part) of the hidden file a render of `destination`
// writes before renaming it into place: ".<stem>.part-*<ext>".
std::string partial_output_pattern(const std::filesystem::path& destination);

// Whether `destination` and its partial file can be named in their folder, checked before
// anything costly happens: a name too long for the file system fails here with a plain
// text, not after the render. When the folder exists the partial file is really created
// (and removed); when it does not, each name is measured against the nearest existing
// folder's limit.
Result<> check_output_name(const std::filesystem::path& destination);

// Removes the files in `dir` (not below it) whose name `matches` and that were last written
// before now - max_age. Failures are ignored: it is housekeeping. Returns how many went.
int remove_stale_files(const std::filesystem::path& dir, const std::function<bool(std::string_view)>& matches,
                       std::chrono::seconds max_age = kStaleAfter);

// Whether `name` is a partial file of a render of `destination` (any run's).
bool is_partial_output_of(std::string_view name, const std::filesystem::path& destination);

// Whether `name` is one of the editor's compressed copies of a song for its upload:
// "<stem>_fasttranscribe_<nanoseconds>.ogg" or ".flac".
bool is_upload_copy_name(std::string_view name);

// Removes stale partial files of renders of `destination` left in its folder.
int remove_stale_partial_outputs(const std::filesystem::path& destination,
                                 std::chrono::seconds max_age = kStaleAfter);

}  // namespace tessaro::render
