#pragma once
// Shared test helpers: scratch folders, environment overrides, generated audio.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessaro::testing {

namespace fs = std::filesystem;

// A fresh folder under the system temp folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Sets (or with nullopt unsets) an environment variable for the scope, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

void write_text(const fs::path& p, const std::string& text, unsigned perms = 0644);
std::string read_text(const fs::path& p);

// Runs ffmpeg with the given arguments (after -hide_banner -loglevel error -y); fails the
// test on error.
void ffmpeg(const std::vector<std::string>& args);
// Generates `seconds` of stereo music-like audio (chords and a beat) into path; the format
// follows the extension.
void make_music(const fs::path& path, double seconds, int sample_rate = 44100);
// Decodes an audio file to interleaved float samples (stereo, the given rate).
std::vector<float> decode_f32(const fs::path& path, int sample_rate = 44100, int channels = 2);

// Folder of the build tree and of the sources ($TESSARO_BUILD_DIR/$TESSARO_SOURCE_DIR override).
fs::path build_dir();
fs::path source_dir();

}  // namespace tessaro::testing
