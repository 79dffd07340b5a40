// WAV files from outside: a converted custom sound's head, and an instrumental piece the
// service sent, which the render reads straight into the engine's frames when its header says
// plain PCM. Any bytes must be refused or read without harm; frames read must be whole stereo
// float frames, finite, no more than the data the file holds.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/sound_files.h"
#include "base/files.h"
#include "render/instrumental_streams.h"

namespace fs = std::filesystem;
using namespace tessaro;

namespace {

// One scratch file per process for the piece and one for its frames, in memory where the
// system offers it.
const fs::path& scratch(const char* pattern) {
  static std::vector<TempFileGuard> guards;
  std::error_code ec;
  fs::path dir = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
  auto f = make_temp_file(dir, pattern);
  if (!f) std::abort();
  guards.push_back(std::move(*f));
  return guards.back().path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path piece = scratch("tessaro-fuzz-wav-*.wav");
  static const fs::path frames = scratch("tessaro-fuzz-wav-*.pcm");
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // A data chunk with samples can only be found inside the head it was given.
  if (app::wav_has_samples(bytes) && bytes.find("data") == std::string_view::npos) std::abort();

  if (!write_file(piece, bytes)) std::abort();
  if (!write_file(frames, "")) std::abort();
  bool failed = false;
  if (!render::read_plain_wav(piece, frames, failed)) return 0;
  if (failed) std::abort();  // nothing here can fail to write
  auto out = read_file(frames);
  if (!out) std::abort();
  // At least two bytes per input frame (16-bit mono), eight bytes per output frame.
  if (out->size() % 8 != 0 || out->size() / 8 > size / 2) std::abort();
  for (size_t i = 0; i + 4 <= out->size(); i += 4) {
    float v;
    std::memcpy(&v, out->data() + i, 4);
    if (!std::isfinite(v)) std::abort();
  }
  return 0;
}
