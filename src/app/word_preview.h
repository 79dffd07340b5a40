#pragma once
// A word (or a manual region) heard with its effect: a few seconds around it rendered by the
// engine from the kept decode of the song, written as a short WAV the page plays by address.
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tessaro::app {

class MediaRegistry;

struct WordPreview {
  std::string url;  // the WAV's address for the page's player
  double start = 0, end = 0;  // the seconds of the song it holds
  // "instrumental" words inside it, heard muted: a preview asks for no vocal-free piece.
  int instrumental_muted = 0;
};
void to_json(json& j, const WordPreview& p);

// 16-bit PCM WAV bytes of interleaved stereo float frames at 44.1 kHz (clipped to full scale).
std::string wav_bytes(const std::vector<float>& frames);

// The preview files of this process, in a folder of their own under the temporary folder that
// goes with the process (and, left by a killed one, with the next editor's first preview).
// The newest few stay: the page may still be playing the one before the last.
class PreviewFiles {
 public:
  explicit PreviewFiles(std::shared_ptr<MediaRegistry> media) : media_(std::move(media)) {}
  ~PreviewFiles();
  PreviewFiles(const PreviewFiles&) = delete;
  PreviewFiles& operator=(const PreviewFiles&) = delete;

  // Writes a new preview file and gives its media handle; older ones beyond the few kept are
  // deleted and their handles forgotten. Every preview has a new name, so a page never plays
  // an earlier one from its cache.
  Result<std::string> put(const std::string& bytes);

  static constexpr size_t kKept = 3;

 private:
  std::mutex mu_;
  std::shared_ptr<MediaRegistry> media_;
  std::filesystem::path dir_;
  std::deque<std::filesystem::path> files_;
  uint64_t next_ = 0;
};

}  // namespace tessaro::app
