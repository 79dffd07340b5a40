/*
 * Judges bytes already in memory and reads nothing from disk: one function turns a JSON
 * description into a record or nothing, the other walks RIFF chunks until it meets the audio data.
 */
#include "app/sound_files.h"

#include "base/json_decode.h"

namespace tessaro::app {

std::optional<CustomSound> parse_sound_description(std::string_view text) {
  if (text.size() > kMaxSoundDescription) return std::nullopt;
  auto doc = parse_json(text);
  if (!doc) return std::nullopt;
  CustomSound s;
  if (!expect_object(*doc, "CustomSound") || !decode_member(*doc, "id", s.id) || !decode_member(*doc, "name", s.name))
    return std::nullopt;
  return s;
}

bool wav_has_samples(std::string_view d) {
  if (d.size() < 12 || d.substr(0, 4) != "RIFF" || d.substr(8, 4) != "WAVE") return false;
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    // RIFF sizes are little-endian, so the highest byte is taken first, from the end: 10 00 00 00
    // gives 16.
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(d[at + i]);
    return v;
  };
  for (size_t pos = 12; pos + 8 <= d.size();) {
    uint32_t size = u32(pos + 4);
    if (d.substr(pos, 4) == "data") return size > 0;
    // A chunk of odd size is followed by a pad byte its size leaves out: size 5 moves pos by 8 + 5
    // + 1 = 14.
    pos += 8 + static_cast<size_t>(size) + (size & 1);
  }
  return false;
}

}  // namespace tessaro::app
