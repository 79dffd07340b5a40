/*
 * Checks reading a tempo from ID3 tags layer by layer, from the innermost outwards: the text of a
 * single frame, the UTF-16 decoder, the frame flags, a whole tag held in memory, and files on
 * disk. The inputs are mostly bytes built by hand with the helpers below and the shared fixtures,
 * so a case can break exactly one field. An unreadable or absent tempo is expected as an empty
 * optional, not as an error. The last test also reads tags written by ffmpeg, so the hand-made
 * layouts are not the only evidence.
 */
#include "metadata/bpm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "metadata/id3_fixtures.h"
#include "support/test_support.h"

namespace tessaro::metadata {
namespace {

using namespace tessaro::testing;
using namespace std::string_literals;

// Encoding byte plus text, in the four encodings a text frame may use.
std::string latin1(std::string_view s) { return "\x00"s + std::string(s); }
// The `s` suffix matters in these helpers wherever a literal holds a zero byte: a plain C string
// would end there and the byte would be lost.
std::string utf8(std::string_view s) { return "\x03"s + std::string(s); }
// Takes ASCII only, since the high byte of each unit is fixed at zero. For example, "12" in
// little-endian with a mark becomes 01 FF FE 31 00 32 00.
std::string utf16(std::string_view ascii, bool big, bool bom) {
  std::string out = "\x01"s;
  if (bom) out += big ? "\xFE\xFF"s : "\xFF\xFE"s;
  for (char c : ascii) out += big ? "\x00"s + c : std::string(1, c) + "\x00"s;
  return out;
}
// Encoding 2 is big-endian by definition and carries no mark, so there is nothing to choose.
std::string utf16be(std::string_view ascii) {
  std::string out = "\x02"s;
  for (char c : ascii) out += "\x00"s + c;
  return out;
}

// The cases pin a prefix parser: leading white space is skipped, a number with one '.' or ',' is
// read, and other text after it is ignored, so "120 BPM" gives 120 and "1e3" gives 1. A second
// separator, a sign or a leading word yields nothing, as do zero and 400 nines, which overflow a
// double. Text ends at the first zero byte. Some literals are split because "\0" or "\x04"
// directly before digits would absorb them into the escape.
TEST(ParseBPMText, Table) {
  struct Case {
    std::string payload;
    std::optional<double> bpm;
  } cases[] = {
      {latin1("128"), 128},
      {latin1("128.00"), 128},
      {latin1("128,5"), 128.5},
      {latin1("120 BPM"), 120},
      {latin1("  92\t"), 92},
      {latin1(".5"), 0.5},
      {latin1("174."), 174},
      {latin1("128\0"
              "99"s),
       128},
      {latin1("1.2.3"), std::nullopt},
      {latin1("BPM 120"), std::nullopt},
      {latin1("-120"), std::nullopt},
      {latin1("0"), std::nullopt},
      {latin1("0.000"), std::nullopt},
      {latin1("."), std::nullopt},
      {latin1("\0"
              "128"s),
       std::nullopt},
      {latin1(std::string(400, '9')), std::nullopt},
      {latin1("1e3"), 1},
      {"\x00"s, std::nullopt},
      {"", std::nullopt},
      {"\x04"
       "128"s,
       std::nullopt},
      {utf8("\u00A0\u3000140"), 140},
      {utf8("\uFF11\uFF12\uFF18"), std::nullopt},  // full-width digits
      {utf16("128", false, true), 128},
      {utf16("128", true, true), 128},
      {utf16("99,5", false, false), 99.5},  // no mark: little-endian
      {utf16be("86"), 86},
      {"\x01\xFF\xFE\x11\xFF\x12\xFF\x18\xFF"s, std::nullopt},  // full-width digits in UTF-16
  };
  // Exact comparison works because the fractions used, such as 128.5 and 99.5, have exact binary
  // forms. PrintToString makes the zero bytes of a failing payload visible.
  for (const auto& c : cases)
    EXPECT_EQ(parse_bpm_text(c.payload), c.bpm) << ::testing::PrintToString(c.payload);
}

TEST(DecodeUTF16, MarksPairsAndStrayUnits) {
  // The second argument is the byte order to assume when there is no mark. Here and in the next
  // case the mark contradicts it and wins, and the mark itself is not part of the result.
  EXPECT_EQ(decode_utf16("\xFF\xFE"
                         "A\x00"s,
                         true),
            "A");
  EXPECT_EQ(decode_utf16("\xFE\xFF\x00"
                         "A"s,
                         false),
            "A");
  EXPECT_EQ(decode_utf16("\x00"
                         "A"s,
                         true),
            "A");
  EXPECT_EQ(decode_utf16("A\x00"s, false), "A");
  EXPECT_EQ(decode_utf16("A\x00"
                         "B"s,
                         false),
            "A");                                                     // odd last byte ignored
  // The units are D83D and DE00, which combine as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  EXPECT_EQ(decode_utf16("\x3D\xD8\x00\xDE"s, false), "\U0001F600");  // surrogate pair
  // Only the stray unit is replaced. The 'A' after it must not be swallowed as the missing half of
  // the pair.
  EXPECT_EQ(decode_utf16("\x3D\xD8"
                         "A\x00"s,
                         false),
            "\uFFFD"
            "A");                                         // lone high surrogate
  EXPECT_EQ(decode_utf16("\x00\xDE"s, false), "\uFFFD");  // lone low surrogate
  EXPECT_EQ(decode_utf16("\x3D\xD8"s, false), "\uFFFD");  // high surrogate at the end
  EXPECT_EQ(decode_utf16("\xE9\x00"s, false), "\u00E9");
  EXPECT_EQ(decode_utf16("", false), "");
}

// The same bit means different things in v2.3 and v2.4, so each case names the major version along
// with the flags. Compressed and encrypted frames give no payload. In "v2.4 both" the length
// indicator says 3 while 2 bytes come out: it is cut off, not compared with the result.
TEST(FramePayload, FlagsDecideWhatIsReadable) {
  const std::string text = latin1("128");
  struct Case {
    const char* name;
    int major;
    uint16_t flags;
    std::string data;
    std::optional<std::string> payload;
  } cases[] = {
      {"v2.3 plain", 3, 0x0000, text, text},
      {"v2.3 status flags only", 3, 0xE000, text, text},
      {"v2.3 grouping", 3, 0x0020, text, text},
      {"v2.3 compressed", 3, 0x0080, text, std::nullopt},
      {"v2.3 encrypted", 3, 0x0040, text, std::nullopt},
      {"v2.4 compressed", 4, 0x0008, text, std::nullopt},
      {"v2.4 encrypted", 4, 0x0004, text, std::nullopt},
      {"v2.4 length indicator", 4, 0x0001, "\x00\x00\x00\x04"s + text, text},
      {"v2.4 length indicator too short", 4, 0x0001, "\x00\x00\x00"s, std::nullopt},
      {"v2.4 unsynchronised", 4, 0x0002, "\xFF\x00\xFE\xFF\x00\x00"s, "\xFF\xFE\xFF\x00"s},
      {"v2.4 both", 4, 0x0003, "\x00\x00\x00\x03\xFF\x00\x00"s, "\xFF\x00"s},
      {"v2.2", 2, 0, text, text},
  };
  for (const auto& c : cases) EXPECT_EQ(frame_payload(c.major, c.flags, c.data), c.payload) << c.name;
}

TEST(BPMFromID3v2, TagVersionsAndEncodings) {
  const std::string bom16 = utf16("126", false, true);  // FF FE: unsynchronisation changes it
  // The length indicator holds the 9 bytes of `bom16` before unsynchronisation, which adds one
  // zero after FF and makes it 10. A single char is enough for the last synchsafe byte because the
  // size is below 128.
  const std::string v4_frame_unsync =
      frame_v4("TBPM", "\x00\x00\x00"s + char(bom16.size()) + unsynchronise(bom16), 0x0003);
  // The two versions count differently. In v2.3 the size leaves out its own 4 bytes, so 6 means 10
  // bytes in total; in v2.4 it includes them, so 6 means the size field plus 2 more bytes. Mixing
  // the two up would start the frame walk at the wrong offset.
  std::string v3_ext = big_endian(6, 4) + std::string(6, '\0');
  std::string v4_ext = synchsafe4(6) + "\x01\x00"s;
  const std::string padding(64, '\0');

  // Among several tempo frames the first readable one counts, and an earlier tag beats a later
  // one. In "v2.2 ignores TBPM" the four-letter id shifts the size field: a reader of 3-byte ids
  // sees TBP with size 0x4D0000, far past the end of the tag. "Tag cut short" keeps 20 of 24
  // bytes, so the header promises more than is there.
  struct Case {
    const char* name;
    std::string prefix;
    std::optional<double> bpm;
  } cases[] = {
      {"v2.3 latin-1",
       id3v2_tag(3, 0, frame_v3("TIT2", latin1("x")) + frame_v3("TBPM", latin1("92")) + padding), 92},
      {"v2.3 utf-16 with mark", id3v2_tag(3, 0, frame_v3("TBPM", utf16("100", false, true))), 100},
      {"v2.3 utf-16 big-endian mark", id3v2_tag(3, 0, frame_v3("TBPM", utf16("101", true, true))), 101},
      {"v2.4 utf-16be", id3v2_tag(4, 0, frame_v4("TBPM", utf16be("102"))), 102},
      {"v2.4 utf-8", id3v2_tag(4, 0, frame_v4("TBPM", utf8("103"))), 103},
      {"v2.2 TBP", id3v2_tag(2, 0, frame_v2("TT2", latin1("t")) + frame_v2("TBP", latin1("104"))), 104},
      {"v2.2 ignores TBPM", id3v2_tag(2, 0, frame_v2("TBPM", latin1("104"))), std::nullopt},
      {"v2.4 plain", id3v2_tag(4, 0, frame_v4("TBPM", bom16)), 126},
      {"v2.4 length indicator and unsync", id3v2_tag(4, 0, v4_frame_unsync), 126},
      {"v2.3 whole-tag unsync",
       id3v2_tag(3, 0x80,
                 unsynchronise(frame_v3("TIT2",
                                        "\x01\xFF\xFE"
                                        "a\x00"s) +
                               frame_v3("TBPM", bom16))),
       126},
      {"v2.2 whole-tag unsync", id3v2_tag(2, 0x80, unsynchronise(frame_v2("TBP", bom16))), 126},
      {"v2.3 extended header", id3v2_tag(3, 0x40, v3_ext + frame_v3("TBPM", latin1("105"))), 105},
      {"v2.4 extended header", id3v2_tag(4, 0x40, v4_ext + frame_v4("TBPM", latin1("106"))), 106},
      {"v2.3 extended header too long",
       id3v2_tag(3, 0x40, big_endian(600, 4) + frame_v3("TBPM", latin1("1"))), std::nullopt},
      {"v2.4 extended header bad size",
       id3v2_tag(4, 0x40, "\x80\x00\x00\x06"s + frame_v4("TBPM", latin1("1"))), std::nullopt},
      {"compressed then plain",
       id3v2_tag(3, 0, frame_v3("TBPM", latin1("1"), 0x0080) + frame_v3("TBPM", latin1("107"))), 107},
      {"unreadable then readable",
       id3v2_tag(4, 0, frame_v4("TBPM", latin1("fast")) + frame_v4("TBPM", latin1("108"))), 108},
      {"encrypted only", id3v2_tag(4, 0, frame_v4("TBPM", latin1("109"), 0x0004)), std::nullopt},
      {"after padding",
       id3v2_tag(3, 0, frame_v3("TIT2", latin1("x")) + padding + frame_v3("TBPM", latin1("9"))),
       std::nullopt},
      {"frame runs past the tag", id3v2_tag(3, 0, frame_v3("TBPM", latin1("110")).substr(0, 12)),
       std::nullopt},
      {"v2.3 negative size",
       id3v2_tag(3, 0, "TIT2\x80\x00\x00\x01\x00\x00x"s + frame_v3("TBPM", latin1("1"))), std::nullopt},
      {"v2.4 bad synchsafe frame size",
       id3v2_tag(4, 0, "TIT2\x00\x00\x00\x81\x00\x00"s + frame_v4("TBPM", latin1("1"))), std::nullopt},
      {"second tag after a v2.4 footer",
       id3v2_tag(4, 0x10, frame_v4("TIT2", latin1("a"))) + id3v2_tag(3, 0, frame_v3("TBPM", latin1("111"))),
       111},
      {"first tag wins",
       id3v2_tag(3, 0, frame_v3("TBPM", latin1("112"))) + id3v2_tag(3, 0, frame_v3("TBPM", latin1("113"))),
       112},
      {"version 5", id3v2_tag(5, 0, frame_v3("TBPM", latin1("114"))), std::nullopt},
      {"no tag", "RIFF" + std::string(40, 'x'), std::nullopt},
      {"tag cut short", id3v2_tag(3, 0, frame_v3("TBPM", latin1("115"))).substr(0, 20), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bpm_from_id3v2(c.prefix), c.bpm) << c.name;
}

TEST(ReadBPM, FromFiles) {
  TempDir dir;
  // The file has a tag at both ends with filler between them. The filler isn't real audio, so
  // reading the tempo must not depend on decoding the file.
  write_text(dir / "tagged.mp3",
             id3v2_tag(3, 0, frame_v3("TBPM", latin1("128"))) + std::string(500, 'a') + id3v1_tag("x"));
  write_text(dir / "plain.mp3", std::string(500, 'a'));
  write_text(dir / "broken.mp3", id3v2_tag(7, 0, frame_v3("TBPM", latin1("128"))) + std::string(500, 'a'));
  EXPECT_EQ(read_bpm(dir / "tagged.mp3"), 128);
  EXPECT_EQ(read_bpm(dir / "plain.mp3"), std::nullopt);
  EXPECT_EQ(read_bpm(dir / "broken.mp3"), std::nullopt);
  // A missing file and a directory give the same empty result as a file without a tag.
  EXPECT_EQ(read_bpm(dir / "missing.mp3"), std::nullopt);
  EXPECT_EQ(read_bpm(dir.path()), std::nullopt);

  // A tag written by the real encoder is read too.
  make_music(dir / "music.wav", 0.5);
  ffmpeg({"-i", (dir / "music.wav").string(), "-metadata", "TBPM=124", "-id3v2_version", "3",
          (dir / "enc3.mp3").string()});
  // Without a version option ffmpeg writes v2.4, so the two encoded files cover both frame size
  // formats. The comma also checks the decimal separator on a real tag.
  ffmpeg({"-i", (dir / "music.wav").string(), "-metadata", "TBPM=96,5", (dir / "enc4.mp3").string()});
  EXPECT_EQ(read_bpm(dir / "enc3.mp3"), 124);
  EXPECT_EQ(read_bpm(dir / "enc4.mp3"), 96.5);
}

}  // namespace
}  // namespace tessaro::metadata
