/*
 * Extracts lyrics from the ID3v2 tags at the head of a file. upload_lyrics() steps from tag header
 * to tag header and loads only those tags, id3_lyrics() passes their lyrics frames to
 * lyrics_text(), and the first text with more than white space is kept. Unreadable input gives no
 * result instead of an error, and a tag cut short is still searched as far as it was read.
 */
#include "localcloud/engines/id3_lyrics.h"

#include <fstream>

#include "metadata/id3_frames.h"

namespace tessaro::localcloud {

namespace {

// Text after the NUL-terminated content descriptor, decoded by the frame's encoding byte.
std::optional<std::string> lyrics_text(std::string_view frame) {
  if (frame.size() < 4) return std::nullopt;
  const auto enc = static_cast<unsigned char>(frame[0]);
  std::string_view rest = frame.substr(4);  // encoding byte and language
  size_t text_at = std::string_view::npos;
  if (enc == 0 || enc == 3) {
    // After the language, "x", NUL, "la" has its NUL at 1, so the text starts at 2.
    auto nul = rest.find('\0');
    if (nul != std::string_view::npos) text_at = nul + 1;
  } else if (enc == 1 || enc == 2) {
    // Steps by whole two-byte units, because a zero pair may straddle two characters: 01 00 00 41
    // holds no terminator.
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
    case 0: out = metadata::latin1_to_utf8(text); break;
    case 1: out = metadata::decode_utf16(text, false); break;
    case 2: out = metadata::decode_utf16(text, true); break;
    // Only encoding 3 gets here; it is UTF-8 already, so the bytes are copied as they are.
    default: out = std::string(text); break;
  }
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

}  // namespace

std::optional<std::string> id3_lyrics(std::string_view bytes) {
  std::optional<std::string> found;
  metadata::visit_id3v2_frames(bytes, {"USLT", "ULT"}, [&](std::string_view, const std::string& payload) {
    auto text = lyrics_text(payload);
    // A blank text leaves found empty, so a later frame can still supply the lyrics.
    if (text && text->find_first_not_of(" \t\r\n") != std::string::npos) found = std::move(text);
    return found.has_value();
  });
  return found;
}

std::optional<std::string> upload_lyrics(const std::filesystem::path& file) {
  // Opened at the end so that tellg() gives the file size.
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  const std::streamoff end = in.tellg();
  if (end < 10) return std::nullopt;
  const size_t file_size = static_cast<size_t>(end);
  // The tags at the start of the file, one after another as id3_lyrics walks them. Each
  // header's claim is cut to what the file holds, so the buffer never outgrows the file.
  std::string bytes;
  // bytes never exceeds file_size, so the subtraction cannot wrap, and each full round adds at
  // least the ten header bytes, so the walk ends.
  while (file_size - bytes.size() >= 10) {
    const size_t at = bytes.size();
    char head[10];
    in.seekg(static_cast<std::streamoff>(at));
    if (!in.read(head, 10) || std::string_view(head, 3) != "ID3") break;
    auto h = reinterpret_cast<unsigned char*>(head);
    // The size has seven bits per byte and leaves out the header: 00 00 02 01 is 2 * 128 + 1 =
    // 257, so the tag takes 267 bytes.
    size_t advance = 10 + ((size_t(h[6] & 0x7f) << 21) | (size_t(h[7] & 0x7f) << 14) | (size_t(h[8] & 0x7f) << 7) |
                           size_t(h[9] & 0x7f));
    if (h[3] == 4 && (h[5] & 0x10)) advance += 10;  // a v2.4 footer
    // Tested on the claimed size, before it is cut to the file. Tags already loaded are kept and
    // searched.
    if (at + advance > kTagReadLimit) break;
    advance = std::min(advance, file_size - at);
    bytes.resize(at + advance);
    std::copy(head, head + 10, bytes.begin() + static_cast<std::ptrdiff_t>(at));
    in.read(bytes.data() + at + 10, static_cast<std::streamsize>(advance - 10));
    // Trimmed to what was really read, so no zero filling from the resize is taken for tag data; a
    // short read then ends the walk.
    bytes.resize(at + 10 + static_cast<size_t>(in.gcount()));
    if (bytes.size() < at + advance) break;
  }
  if (bytes.empty()) return std::nullopt;
  return id3_lyrics(bytes);
}

}  // namespace tessaro::localcloud
