// The files the editor keeps on disk can be damaged by a crash, a full disk or another
// program. The first byte chooses the file (window state, AI settings, a custom sound's
// description, a kept review); the rest is its text. Any bytes must give the reader's value or
// its refusal without harm, and the value must be one the editor can use.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>

#include "app/ai_settings.h"
#include "app/kept_reviews.h"
#include "app/sound_files.h"
#include "base/crypto.h"
#include "base/files.h"
#include "shell/window_state.h"

using namespace tessaro;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

namespace fs = std::filesystem;

// The kept reviews' folder for this process, in memory where the system offers it.
struct ScratchDir {
  fs::path path;
  ScratchDir() {
    std::error_code ec;
    fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    path = base / ("tessaro-fuzz-kept-" + std::to_string(getpid()));
    fs::create_directories(path, ec);
    if (ec) std::abort();
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const std::string kKey(64, 'a');

// Loads the kept review file holding these bytes; what loads must have the review's outline.
void load_kept(std::string_view file) {
  static ScratchDir dir;
  static app::KeptReviewStore store(dir.path);
  if (!write_file(dir.path / (kKey + ".review"), file)) std::abort();
  auto found = store.load(kKey);
  check(found.has_value());
  if (*found) {
    check((*found)->first.key == kKey);
    check(app::check_review_outline((*found)->second).has_value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      auto s = shell::parse_window_state(text);
      check(s.usable == (s.width > 0 && s.height > 0));
      check(s.width >= 0 && s.width < 1'000'000 && s.height >= 0 && s.height < 1'000'000);
      // Whatever was saved, the window opens inside the work area and at least at the minimum.
      auto opened = shell::initial_window_size(s, shell::Size{1920, 1080});
      check(opened.width >= 1024 && opened.height >= 768 && opened.width <= 1920 && opened.height <= 1080);
      break;
    }
    case 1: {
      auto s = app::parse_ai_settings(text);
      check(s || !s.error().text().empty());
      break;
    }
    case 2: {
      auto s = app::parse_sound_description(text);
      // The description is shown and written again as JSON: it must stay writable.
      if (s) (void)json(*s).dump(-1, ' ', false, json::error_handler_t::replace);
      break;
    }
    case 3:  // a kept review file as it lies on disk: header line and body
      load_kept(text);
      break;
    case 4: {  // a body under a header that holds, so the body's reading is reached
      json header{{"format", 1}, {"key", kKey}, {"songName", "song.mp3"}, {"songPath", "/music/song.mp3"},
                  {"savedAt", 1'700'000'000'000}, {"length", text.size()}, {"sha256", hex_encode(sha256(text))}};
      load_kept(header.dump() + "\n" + std::string(text));
      break;
    }
  }
  return 0;
}
