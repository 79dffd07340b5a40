/*
 * Finds the effect sounds on disk and, where there is no copy, writes out the one embedded in the
 * program. The editor looks through several places and prints each step, while the core library
 * uses a single path under the home folder. Both write through the same helper, which fills a temp
 * file and renames it. A file that is already there is used without looking at its contents.
 */
#include "render/effect_sounds.h"

#include <cstdio>
#include <vector>

#include "base/embedded.h"
#include "base/files.h"
#include "base/text.h"
#include "base/file.h"
#include "platform/folders.h"

namespace tessaro::render {

namespace fs = std::filesystem;

namespace {

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Flushed per line, since stdout is usually block-buffered when it goes to a pipe and the lines
  // would otherwise arrive late.
  std::fflush(stdout);
}

Result<std::string_view> embedded_sound(const std::string& name) {
  if (auto d = embedded::find(embedded::sounds_files(), name)) return *d;
  return fail(format("open assets/%s: file does not exist", {name}));
}

// Two first extractions may race: each writes its own temp file and renames it into place,
// so a reader never sees half a file.
Result<> write_new_file(const fs::path& target, std::string_view data) {
  if (auto r = make_dirs(target.parent_path(), 0755); !r) return r;
  // The temp file sits in the target's own folder because a rename replaces a name in one step
  // only within a file system. For scratch.mp3 the pattern is ".scratch.mp3.*.tmp".
  auto f = File::create_temp(target.parent_path(), "." + target.filename().string() + ".*.tmp", 0644);
  if (!f) return fail(f.error());
  TempFileGuard guard(f->path());
  // On POSIX systems the umask can take bits away from a mode given at creation; an explicit chmod
  // is not subject to it.
  if (auto r = f->chmod(0644); !r) return r;
  if (auto r = f->write_all(data); !r) return r;
  // Closing can report a write error that came late, and such a file must not be renamed into
  // place.
  if (auto r = f->close(); !r) return r;
  std::error_code ec;
  fs::rename(guard.path(), target, ec);
  if (ec) return fail(format("rename %s: %s", {target.string(), ec.message()}));
  // After the rename the temp name is gone, so the guard has nothing left to look after; until
  // here it covers the early returns.
  guard.release();
  return {};
}

}  // namespace

Result<fs::path> ensure_embedded_effect_audio_on_disk(const std::string& name) {
  fs::path base;
  // A failed lookup and an empty path both fall back to the temp folder.
  if (auto c = platform::user_cache_dir(); c && !c->empty()) base = *c;
  else base = platform::temp_dir();
  fs::path target = base / "quillet-editor" / "assets" / name;
  if (path_exists(target)) return target;
  auto data = embedded_sound(name);
  if (!data) return fail(data.error());
  if (auto r = write_new_file(target, *data); !r) return fail(r.error());
  return target;
}

Result<fs::path> resolve_scratch_asset() {
  std::vector<std::string> attempted;
  // This path is relative, so the returned path may depend on the current folder.
  fs::path chosen = fs::path("assets") / "scratch.mp3";
  attempted.push_back(chosen.string());
  say("[scratch] Candidate 1 (working folder): " + chosen.string());
  if (!path_exists(chosen)) {
    // If the executable's path is unknown, `chosen` remains the first candidate and the search
    // goes on to the embedded copy.
    if (auto exe = platform::executable_path()) {
      chosen = exe->parent_path() / "assets" / "scratch.mp3";
      attempted.push_back(chosen.string());
      say("[scratch] Candidate 2 (beside the executable): " + chosen.string());
    }
  }
  // Kept rather than returned at once, so that the final message can name both the paths tried and
  // the reason extraction failed.
  std::optional<Error> extract_error;
  if (!path_exists(chosen)) {
    say("[scratch] Extracting embedded scratch sound");
    auto extracted = ensure_embedded_effect_audio_on_disk("scratch.mp3");
    if (extracted) {
      chosen = *extracted;
      attempted.push_back(chosen.string());
    } else {
      extract_error = extracted.error();
    }
  }
  if (!path_exists(chosen)) {
    if (extract_error)
      return fail(format("scratch.mp3 not found. attempted=%s; embed_extract_error=%v",
                         {join(attempted, ", "), *extract_error}));
    return fail(format("scratch.mp3 not found. attempted=%s", {join(attempted, ", ")}));
  }
  say(format("[scratch] Final scratch path: %s", {chosen.string()}));
  return chosen;
}

Result<fs::path> ensure_scratch_asset() {
  auto home = platform::home_dir();
  if (!home) return fail(home.error());
  fs::path target = *home / ".tessaro" / "assets" / "scratch.mp3";
  std::error_code ec;
  auto st = fs::status(target, ec);
  // Only a definite "not found" leads to writing. Any other status, including one that could not
  // be read, returns the path as it is.
  if (st.type() != fs::file_type::not_found) return target;
  auto data = embedded_sound("scratch.mp3");
  if (!data) return fail(data.error());
  if (auto r = write_new_file(target, *data); !r) return fail(r.error());
  return target;
}

}  // namespace tessaro::render
