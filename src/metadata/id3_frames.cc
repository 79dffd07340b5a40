/*
 * Walks the frames inside ID3v2 tags and hands the wanted ones to a visitor, with helpers that
 * turn text bytes into UTF-8. visit_id3v2_frames steps over whole tags, walk_tag prepares one
 * body, walk_frames steps over its frames, and frame_payload strips what the frame's format flags
 * added. A visitor that returns true sets `stopped`, which also ends the walk over later tags.
 * Malformed data ends the walk of its frame area without an error, and frames already visited stay
 * reported.
 */
#include "metadata/id3_frames.h"

#include <algorithm>

namespace tessaro::metadata {

namespace {

constexpr uint8_t kUnsyncFlag = 0x80;
constexpr uint8_t kExtendedHeaderFlag = 0x40;
constexpr uint8_t kFooterFlag = 0x10;

// v2.4 frame format flags (the second flag byte).
constexpr uint8_t kFrameCompressed = 0x08;
constexpr uint8_t kFrameEncrypted = 0x04;
constexpr uint8_t kFrameUnsync = 0x02;
constexpr uint8_t kFrameDataLength = 0x01;
// v2.3: anything above the low six bits of the second byte is compression or encryption.
constexpr uint8_t kFrameV3Plain = 63;

uint8_t byte_at(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

// Reads four bytes of seven bits each, so the result is below 2^28; a set top bit makes the number
// invalid. The caller must supply at least four bytes.
std::optional<uint32_t> synchsafe(std::string_view four) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) {
    const uint8_t b = byte_at(four, i);
    if (b & 0x80) return std::nullopt;
    v = (v << 7) | b;
  }
  return v;
}

uint32_t big_endian(std::string_view s, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | byte_at(s, i);
  return v;
}

// Undoes unsynchronisation: the writer put a 0x00 after every 0xFF that could look like a
// frame sync, so each 0x00 that directly follows a 0xFF is dropped.
std::string deunsynchronise(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // The test looks at the input, not the output, so only one zero goes for each 0xFF: FF 00 00
    // becomes FF 00.
    if (in[i] == '\0' && i > 0 && byte_at(in, i - 1) == 0xFF) continue;
    out += in[i];
  }
  return out;
}

// Writes one code point in one to four bytes. U+00E9, for example, gives 0xC0 | 3 and 0x80 | 0x29,
// which is C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}



// Walks the frames of one frame area; false when a frame header or size is malformed.
bool walk_frames(int major, std::string_view area, const FrameIds& ids, const FrameVisitor& visit, bool& stopped) {
  size_t header = 0, id_len = 0;
  switch (major) {
    case 2:
      header = 6, id_len = 3;
      break;
    case 3:
    case 4:
      header = 10, id_len = 4;
      break;
    default:
      return false;
  }
  size_t pos = 0;
  // pos never passes the end of the area, so the subtraction cannot wrap. A zero byte where an id
  // should start is padding and ends the walk normally.
  while (area.size() - pos >= header && area[pos] != '\0') {
    const std::string_view h = area.substr(pos, header);
    uint64_t size = 0;
    uint16_t flags = 0;
    if (major == 2) {
      size = big_endian(h.substr(3), 3);
    } else {
      if (major == 3) {
        const uint32_t raw = big_endian(h.substr(4), 4);
        if (raw & 0x80000000u) return false;
        size = raw;
      } else {
        auto s = synchsafe(h.substr(4));
        if (!s) return false;
        size = *s;
      }
      flags = static_cast<uint16_t>((byte_at(h, 8) << 8) | byte_at(h, 9));
    }
    // Compared with the space left rather than added to pos; this bound is what keeps the next
    // round's subtraction valid. A size of zero passes, and the walk still moves on by the header.
    if (size > area.size() - pos - header) return false;
    const std::string_view id = h.substr(0, id_len);
    const bool wanted = std::find(ids.begin(), ids.end(), id) != ids.end();
    // A wanted frame whose payload cannot be unpacked is skipped like an unwanted one, and the
    // walk goes on.
    if (auto payload = wanted ? frame_payload(major, flags, area.substr(pos + header, size)) : std::nullopt) {
      if (visit(id, *payload)) {
        stopped = true;
        return true;
      }
    }
    pos += header + size;
  }
  return true;
}

// The frame area of one tag body: unsynchronisation undone (v2.2/v2.3 apply it to the whole
// tag) and the extended header skipped.
bool walk_tag(int major, uint8_t flags, std::string_view body, const FrameIds& ids, const FrameVisitor& visit,
              bool& stopped) {
  // Declared out here because body becomes a view into it and is used until the function returns.
  std::string unsynced;
  // In v2.4 the frames carry their own flag for this, and frame_payload handles it there.
  if ((flags & kUnsyncFlag) && major != 4) {
    unsynced = deunsynchronise(body);
    body = unsynced;
  }
  if (major == 2) return walk_frames(2, body, ids, visit, stopped);
  if (major != 3 && major != 4) return false;
  if ((flags & kExtendedHeaderFlag) && body.size() > 3) {
    uint64_t ext = 0;
    if (major == 4) {
      auto s = synchsafe(body.substr(0, 4));
      if (!s) return false;
      ext = *s;
    } else {
      // The v2.3 size leaves out its own four bytes, while the v2.4 size includes them: a stored 6
      // skips 10 bytes in v2.3 and 6 in v2.4. The sum is made in 64 bits so that a size near 2^32
      // cannot wrap to a small one.
      ext = uint64_t{big_endian(body, 4)} + 4;
    }
    if (body.size() < ext) return false;
    body.remove_prefix(static_cast<size_t>(ext));
  }
  return walk_frames(major, body, ids, visit, stopped);
}

}  // namespace

// A byte order mark overrides the caller's default and is not part of the text. An odd last byte
// is dropped by the division into units.
std::string decode_utf16(std::string_view bytes, bool big_endian_default) {
  bool big = big_endian_default;
  if (bytes.size() >= 2) {
    const uint8_t a = byte_at(bytes, 0), b = byte_at(bytes, 1);
    if (a == 0xFF && b == 0xFE) {
      big = false;
      bytes.remove_prefix(2);
    } else if (a == 0xFE && b == 0xFF) {
      big = true;
      bytes.remove_prefix(2);
    }
  }
  std::string out;
  const size_t units = bytes.size() / 2;
  auto unit = [&](size_t i) -> char16_t {
    const uint8_t hi = byte_at(bytes, 2 * i + (big ? 0 : 1));
    const uint8_t lo = byte_at(bytes, 2 * i + (big ? 1 : 0));
    return static_cast<char16_t>((hi << 8) | lo);
  };
  for (size_t i = 0; i < units; ++i) {
    const char16_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const char16_t next = unit(i + 1);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
        // extra ++i consumes the second unit.
        append_utf8(out, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (char32_t{next} - 0xDC00));
        ++i;
        continue;
      }
    }
    // A surrogate without its partner becomes U+FFFD, so the output stays valid UTF-8.
    append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? char32_t{0xFFFD} : char32_t{u});
  }
  return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Latin-1 byte values equal their code points. The unsigned type matters: a signed char would
  // turn bytes from 0x80 up into huge code points.
  for (unsigned char c : bytes) append_utf8(out, c);
  return out;
}

std::optional<std::string> frame_payload(int major, uint16_t flags, std::string_view data) {
  const auto format_flags = static_cast<uint8_t>(flags & 0xFF);
  if (major == 3) {
    if (format_flags > kFrameV3Plain) return std::nullopt;
    return std::string(data);
  }
  if (major == 4) {
    if (format_flags & (kFrameCompressed | kFrameEncrypted)) return std::nullopt;
    if (format_flags & kFrameDataLength) {
      // The data length field stands before the content, so it is removed first and its value is
      // not used.
      if (data.size() < 4) return std::nullopt;
      data.remove_prefix(4);
    }
    if (format_flags & kFrameUnsync) return deunsynchronise(data);
    return std::string(data);
  }
  return std::string(data);
}

void visit_frames(int major, std::string_view area, const FrameIds& ids, const FrameVisitor& visit) {
  bool stopped = false;
  walk_frames(major, area, ids, visit, stopped);
}

void visit_tag_frames(int major, uint8_t flags, std::string_view body, const FrameIds& ids,
                      const FrameVisitor& visit) {
  bool stopped = false;
  walk_tag(major, flags, body, ids, visit, stopped);
}

void visit_id3v2_frames(std::string_view prefix, const FrameIds& ids, const FrameVisitor& visit) {
  size_t pos = 0;
  while (prefix.size() - pos >= 10 && prefix.substr(pos, 3) == "ID3") {
    const std::string_view h = prefix.substr(pos, 10);
    auto size = synchsafe(h.substr(6));
    if (!size) break;
    if (prefix.size() - pos - 10 < *size) break;
    const int major = byte_at(h, 3);
    const uint8_t flags = byte_at(h, 5);
    bool stopped = false;
    // The return value is ignored on purpose: a tag with malformed frames still has a known size,
    // so the walk can go on to the next tag.
    walk_tag(major, flags, prefix.substr(pos + 10, *size), ids, visit, stopped);
    if (stopped) return;
    size_t advance = 10 + size_t{*size};
    // The size field does not count the ten footer bytes, so they are added here to land on the
    // next tag's header.
    if (major == 4 && (flags & kFooterFlag)) advance += 10;
    if (advance > prefix.size() - pos) break;
    pos += advance;
  }
}

}  // namespace tessaro::metadata
