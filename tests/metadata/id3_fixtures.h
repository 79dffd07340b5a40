#pragma once
// Builders for hand-made ID3 tags: tests state the bytes they mean instead of relying on a
// tagging tool's choices.
#include <cstdint>
#include <string>
#include <string_view>

#include "support/test_support.h"

namespace tessaro::testing {

inline std::string synchsafe4(uint32_t v) {
  return {static_cast<char>((v >> 21) & 0x7F), static_cast<char>((v >> 14) & 0x7F),
          static_cast<char>((v >> 7) & 0x7F), static_cast<char>(v & 0x7F)};
}

inline std::string big_endian(uint32_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// A whole ID3v2 tag: header, body and, for v2.4 with the footer flag, the matching footer.
inline std::string id3v2_tag(int major, uint8_t flags, std::string_view body, int revision = 0) {
  std::string header = "ID3";
  header += static_cast<char>(major);
  header += static_cast<char>(revision);
  header += static_cast<char>(flags);
  header += synchsafe4(static_cast<uint32_t>(body.size()));
  std::string tag = header + std::string(body);
  if (major == 4 && (flags & 0x10)) tag += "3DI" + header.substr(3);
  return tag;
}

// A 128-byte ID3v1 tag with the given title.
inline std::string id3v1_tag(std::string_view title) {
  std::string tag = "TAG" + std::string(title.substr(0, 30));
  tag.resize(128, '\0');
  return tag;
}

// Frames: v2.2 (3-byte id and size), v2.3 (big-endian size), v2.4 (synchsafe size).
inline std::string frame_v2(std::string_view id, std::string_view data) {
  return std::string(id) + big_endian(static_cast<uint32_t>(data.size()), 3) + std::string(data);
}
inline std::string frame_v3(std::string_view id, std::string_view data, uint16_t flags = 0) {
  return std::string(id) + big_endian(static_cast<uint32_t>(data.size()), 4) + big_endian(flags, 2) +
         std::string(data);
}
inline std::string frame_v4(std::string_view id, std::string_view data, uint16_t flags = 0) {
  return std::string(id) + synchsafe4(static_cast<uint32_t>(data.size())) + big_endian(flags, 2) +
         std::string(data);
}

// The writer's side of unsynchronisation: a 0x00 after every 0xFF.
inline std::string unsynchronise(std::string_view in) {
  std::string out;
  for (char c : in) {
    out += c;
    if (static_cast<uint8_t>(c) == 0xFF) out += '\0';
  }
  return out;
}

// An MP3 with no tag at all (the encoder writes one of its own unless told not to).
inline void make_bare_mp3(const fs::path& path, double seconds) {
  const fs::path tagged = path.string() + ".tagged.mp3";
  make_music(tagged, seconds);
  ffmpeg({"-i", tagged.string(), "-c:a", "copy", "-id3v2_version", "0", path.string()});
  fs::remove(tagged);
}

}  // namespace tessaro::testing
