/*
 * Finds the first non-blank USLT text in an ID3v2.3 or v2.4 tag at the start of the bytes and
 * returns it as UTF-8. id3_lyrics checks the header, copies the tag body, steps over an extended
 * header and walks the frames; uslt_text then splits off the descriptor and picks a converter by
 * encoding byte. A size that overruns the tag ends the whole search with nullopt, while a USLT
 * frame that cannot be read is passed over.
 */
#include "localcloud/id3_lyrics.h"

#include <cstdint>

namespace tessaro::localcloud {

namespace {

// Each byte carries seven bits, so 00 00 02 01 is 2 * 128 + 1 = 257.
uint32_t syncsafe(const unsigned char* p) {
  return (uint32_t(p[0] & 0x7f) << 21) | (uint32_t(p[1] & 0x7f) << 14) | (uint32_t(p[2] & 0x7f) << 7) |
         uint32_t(p[3] & 0x7f);
}

uint32_t be32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Undoes ID3 unsynchronisation: every 0xFF 0x00 pair stands for 0xFF.
std::string unsync(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    out += in[i];
    // The test reads the input, not the output, so FF 00 00 gives FF 00: only the first zero after
    // an FF is dropped.
    if (static_cast<unsigned char>(in[i]) == 0xff && i + 1 < in.size() && in[i + 1] == 0) ++i;
  }
  return out;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// A byte order mark overrides big_endian and is not copied to the output. An odd byte at the end
// is ignored.
std::string utf16_to_utf8(std::string_view s, bool big_endian) {
  std::string out;
  size_t i = 0;
  if (s.size() >= 2) {
    auto a = static_cast<unsigned char>(s[0]), b = static_cast<unsigned char>(s[1]);
    if (a == 0xff && b == 0xfe) { big_endian = false; i = 2; }
    else if (a == 0xfe && b == 0xff) { big_endian = true; i = 2; }
  }
  auto unit = [&](size_t k) -> uint32_t {
    auto a = static_cast<unsigned char>(s[k]), b = static_cast<unsigned char>(s[k + 1]);
    return big_endian ? (uint32_t(a) << 8 | b) : (uint32_t(b) << 8 | a);
  };
  for (; i + 1 < s.size(); i += 2) {
    uint32_t u = unit(i);
    if (u >= 0xd800 && u < 0xdc00 && i + 3 < s.size()) {
      uint32_t lo = unit(i + 2);
      if (lo >= 0xdc00 && lo < 0xe000) {
        // Each half of the pair gives ten bits: D83D DE00 is 0x10000 + 0xF400 + 0x200 = U+1F600.
        append_utf8(out, 0x10000 + ((u - 0xd800) << 10) + (lo - 0xdc00));
        i += 2;
        continue;
      }
    }
    // A surrogate without its partner has no valid UTF-8 form, so it becomes the replacement
    // character.
    if (u >= 0xd800 && u < 0xe000) u = 0xfffd;
    append_utf8(out, u);
  }
  return out;
}

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  for (unsigned char c : s) append_utf8(out, c);
  return out;
}

// Text after the NUL-terminated content descriptor, decoded by the frame's encoding byte.
std::optional<std::string> uslt_text(std::string_view frame) {
  if (frame.size() < 4) return std::nullopt;
  auto enc = static_cast<unsigned char>(frame[0]);
  std::string_view rest = frame.substr(4);  // encoding byte and language
  size_t text_at = std::string_view::npos;
  if (enc == 0 || enc == 3) {
    auto nul = rest.find('\0');
    if (nul != std::string_view::npos) text_at = nul + 1;
  } else if (enc == 1 || enc == 2) {
    // Steps by whole units, because two zero bytes in a row may belong to different characters: 41
    // 00 00 01 is two little-endian letters, not a terminator.
    for (size_t i = 0; i + 1 < rest.size(); i += 2) {
      if (rest[i] == 0 && rest[i + 1] == 0) {
        text_at = i + 2;
        break;
      }
    }
  } else {
    return std::nullopt;
  }
  if (text_at == std::string_view::npos) return std::nullopt;
  std::string_view text = rest.substr(text_at);
  std::string out;
  switch (enc) {
    case 0: out = latin1_to_utf8(text); break;
    case 1: out = utf16_to_utf8(text, false); break;
    case 2: out = utf16_to_utf8(text, true); break;
    default: out = std::string(text); break;
  }
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

}  // namespace

std::optional<std::string> id3_lyrics(std::string_view bytes) {
  if (bytes.size() < 10 || bytes.substr(0, 3) != "ID3") return std::nullopt;
  auto h = reinterpret_cast<const unsigned char*>(bytes.data());
  const int version = h[3];
  const unsigned flags = h[5];
  if (version < 3 || version > 4) return std::nullopt;  // v2.2 has three-letter frames and no USLT
  for (int i = 6; i < 10; ++i) {
    if (h[i] & 0x80) return std::nullopt;
  }
  const size_t size = syncsafe(h + 6);
  if (size > bytes.size() - 10) return std::nullopt;
  std::string body(bytes.substr(10, size));
  // In v2.3 the whole body is restored before any size in it is read; v2.4 frames are restored one
  // by one below.
  if (version == 3 && (flags & 0x80)) body = unsync(body);
  size_t pos = 0;
  if (flags & 0x40) {  // extended header
    if (body.size() < 4) return std::nullopt;
    auto p = reinterpret_cast<const unsigned char*>(body.data());
    // The v2.4 size includes its own four bytes; the v2.3 size leaves them out.
    size_t ext = version == 4 ? syncsafe(p) : be32(p) + 4;
    if (ext > body.size()) return std::nullopt;
    pos = ext;
  }
  while (pos + 10 <= body.size()) {
    auto f = reinterpret_cast<const unsigned char*>(body.data() + pos);
    if (f[0] == 0) break;  // padding
    std::string_view id(body.data() + pos, 4);
    size_t fsize = version == 4 ? syncsafe(f + 4) : be32(f + 4);
    unsigned fflags = f[9];
    pos += 10;
    // Compared with what is left rather than added to pos, so a huge size cannot overflow; the
    // loop condition keeps the subtraction from wrapping.
    if (fsize > body.size() - pos) return std::nullopt;
    std::string_view data(body.data() + pos, fsize);
    pos += fsize;
    if (id != "USLT") continue;
    std::string frame(data);
    if (version == 4) {
      if (fflags & 0x0c) continue;  // compressed or encrypted: not for us
      if (fflags & 0x01) {          // data length indicator
        if (frame.size() < 4) continue;
        // The length field precedes the frame's content and must go first, or uslt_text would take
        // its first byte for the encoding.
        frame = frame.substr(4);
      }
      if ((fflags & 0x02) || (flags & 0x80)) frame = unsync(frame);
    } else if (fflags & 0xc0) {
      continue;  // v2.3 compression or encryption
    }
    auto text = uslt_text(frame);
    // A blank or undecodable frame does not end the search, since a later USLT frame may hold the
    // words.
    if (text && text->find_first_not_of(" \t\r\n") != std::string::npos) return text;
  }
  return std::nullopt;
}

}  // namespace tessaro::localcloud
