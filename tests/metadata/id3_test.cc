/*
 * Exercises capture_id3 and restore, which carry ID3 tags from a source file to a rendered MP3
 * byte for byte. Capture fills an ID3 record with the leading v2 tags as prefix and a trailing v1
 * tag as suffix; restore replaces the rendered file's own leading tags with that prefix, keeps the
 * audio, and appends the suffix. Each test builds files from fixture tags in its own TempDir and
 * compares exact bytes or exact error text. The restore failure tests also require the target to
 * be unchanged and no temporary file to remain.
 */
#include "metadata/id3.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <string>
#include <vector>

#include "metadata/id3_fixtures.h"
#include "base/file.h"
#include "support/test_support.h"

namespace tessaro::metadata {
namespace {

using namespace tessaro::testing;

// Repeatable filler bytes: 3, 10, 17 and so on, repeating after 256. Neighbouring bytes differ by
// 7 modulo 256, so neither "ID3" nor "TAG" can occur inside it, and the first byte cannot start a
// tag.
std::string fake_audio(size_t n) {
  std::string audio;
  for (size_t i = 0; i < n; ++i) audio += static_cast<char>((i * 7 + 3) & 0xFF);
  return audio;
}

// Names of temporary files still in dir, matched by prefix; subfolders are not searched. An empty
// result means restore removed or renamed what it created.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".tessaro-id3-")) names.push_back(e.path().filename());
  return names;
}

TEST(CaptureID3, TagBytesAroundARealEncodingAreRestoredExactly) {
  TempDir dir;
  // A v2.3 tag whose body (1000 bytes) holds a title frame and padding, plus a v1 tag.
  std::string body = frame_v3("TIT2", std::string("\x00", 1) + "Clean Song");
  // Zero bytes after the last frame are ID3v2 padding. Capture must keep them too, so the expected
  // prefix is 10 header bytes plus 1000 body bytes.
  body.resize(1000, '\0');
  const std::string v2 = id3v2_tag(3, 0, body);
  const std::string v1 = id3v1_tag("Clean Song");
  ASSERT_EQ(v2.size(), 1010u);

  make_bare_mp3(dir / "plain.mp3", 2.0);
  const std::string source_bytes = v2 + read_text(dir / "plain.mp3") + v1;
  write_text(dir / "source.mp3", source_bytes);

  auto tags = capture_id3(dir / "source.mp3");
  ASSERT_TRUE(tags) << tags.error().text();
  EXPECT_EQ(tags->prefix, v2);
  EXPECT_EQ(tags->suffix, v1);

  // The encoder writes its own tag; only the audio after it is kept.
  ffmpeg({"-i", (dir / "source.mp3").string(), "-c:a", "libmp3lame", "-b:a", "320k", "-ar", "44100", "-ac",
          "2", (dir / "out.mp3").string()});
  // Read before restore changes the file, because the expected result below is built from these
  // bytes.
  const std::string rendered = read_text(dir / "out.mp3");
  auto f = File::open(dir / "out.mp3", File::Mode::Read);
  ASSERT_TRUE(f) << f.error().text();
  // Measures the encoder's own tag with the library's tag reader, so the test does not depend on
  // how long that tag happens to be.
  auto own_tag = read_prefix(*f, rendered.size());
  ASSERT_TRUE(own_tag) << own_tag.error().text();
  const size_t own = own_tag->size();
  // With no tag of its own the rendered file would only show that bytes can be added, not that a
  // leading tag is replaced.
  ASSERT_GT(own, 0u) << "the encoder is expected to write a tag of its own";
  ASSERT_TRUE(f->close());

  ASSERT_TRUE(restore(*tags, dir / "out.mp3"));
  const std::string out = read_text(dir / "out.mp3");
  EXPECT_EQ(out.size(), v2.size() + rendered.size() - own + v1.size());
  // A plain boolean comparison, so a mismatch does not print two whole MP3 files.
  EXPECT_TRUE(out == v2 + rendered.substr(own) + v1);
  EXPECT_FALSE(decode_f32(dir / "out.mp3").empty());
  EXPECT_THAT(leftovers(dir.path()), ::testing::IsEmpty());
}

TEST(CaptureID3, TagsBackToBackAreKeptInOrder) {
  TempDir dir;
  // The first byte of a text frame names its encoding. The explicit length 1 matters: built from
  // the literal alone, the string would stop at the zero byte and be empty.
  const std::string first = id3v2_tag(3, 0, frame_v3("TIT2", std::string("\x00", 1) + "One"));
  // Flag 0x10 announces a footer, which v2.4 allows. Mixing a v2.3 tag with a footered v2.4 tag
  // checks that the second header is looked for at the right offset.
  const std::string second = id3v2_tag(4, 0x10, frame_v4("TPE1", std::string("\x03", 1) + "Two"));
  write_text(dir / "src.mp3", first + second + fake_audio(500));
  auto tags = capture_id3(dir / "src.mp3");
  ASSERT_TRUE(tags) << tags.error().text();
  EXPECT_EQ(tags->prefix, first + second);
  EXPECT_EQ(tags->suffix, "");

  const std::string audio = fake_audio(3000);
  // One rendered tag is replaced by the two captured ones, so the counts need not match.
  write_text(dir / "out.mp3", id3v2_tag(4, 0, frame_v4("TSSE", std::string("\x03", 1) + "enc")) + audio);
  ASSERT_TRUE(restore(*tags, dir / "out.mp3"));
  EXPECT_EQ(read_text(dir / "out.mp3"), first + second + audio);
}

TEST(CaptureID3, FilesWithoutLeadingTags) {
  TempDir dir;
  // Inputs that must succeed with an empty prefix. "IDX3" is shorter than a ten-byte header but
  // does not start with ID3, so it counts as audio, not as a truncated tag. In the "TAG" case the
  // file has 203 bytes, so a v1 tag would have to start at offset 75, while the letters sit at 0.
  struct Case {
    const char* name;
    std::string bytes;
    std::string suffix;
  } cases[] = {
      {"empty file", "", ""},
      {"two bytes", "ID", ""},
      {"plain audio", fake_audio(400), ""},
      {"short read not ID3", "IDX3\x03", ""},
      {"v1 only", fake_audio(300) + id3v1_tag("t"), id3v1_tag("t")},
      {"exactly a v1 tag", id3v1_tag("only"), id3v1_tag("only")},
      {"TAG not at the last 128 bytes", "TAG" + fake_audio(200), ""},
  };
  for (const auto& c : cases) {
    write_text(dir / "f", c.bytes);
    auto tags = capture_id3(dir / "f");
    ASSERT_TRUE(tags) << c.name << ": " << tags.error().text();
    EXPECT_EQ(tags->prefix, "") << c.name;
    EXPECT_EQ(tags->suffix, c.suffix) << c.name;
  }
}

TEST(CaptureID3, MalformedTagsFailWithTheirReason) {
  TempDir dir;
  const std::string body = frame_v4("TIT2", std::string("\x03", 1) + "x");
  // Layout is a 10-byte header, the body, then a 10-byte footer, so the footer starts at 10 +
  // body.size(). The three variants below damage its first letter, its last size byte and its
  // flags byte at offset 5.
  std::string good24 = id3v2_tag(4, 0x10, body);
  std::string bad_letters = good24;
  bad_letters[10 + body.size()] = 'X';
  std::string bad_size = good24;
  bad_size.back() = static_cast<char>(bad_size.back() + 1);
  std::string bad_flags = good24;
  bad_flags[10 + body.size() + 5] = 0x00;
  std::string bad_synchsafe = id3v2_tag(3, 0, body);
  // Header bytes 6 to 9 hold the size with seven bits in each, so a set top bit in byte 8 makes
  // the number invalid.
  bad_synchsafe[8] = static_cast<char>(0x80);
  std::string truncated = id3v2_tag(3, 0, body);
  // One body byte is missing. The case below adds no audio after it, since a following byte would
  // fill the gap and hide the truncation.
  truncated.resize(truncated.size() - 1);

  // In the overlap case the body is 50 + 3 + 125 = 178 bytes and the file 188. The last 128 bytes
  // start at offset 60, exactly where "TAG" sits, inside the v2 tag.
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"version 5", id3v2_tag(5, 0, body) + fake_audio(10), "unsupported ID3 version 5.0"},
      {"version 1", id3v2_tag(1, 0, body) + fake_audio(10), "unsupported ID3 version 1.0"},
      {"revision 255", id3v2_tag(3, 0, body, 255) + fake_audio(10), "unsupported ID3 version 3.255"},
      {"second tag bad", id3v2_tag(3, 0, body) + id3v2_tag(6, 0, body) + fake_audio(10),
       "unsupported ID3 version 6.0"},
      {"synchsafe top bit", bad_synchsafe + fake_audio(10), "invalid ID3 synchsafe size"},
      {"footer letters", bad_letters + fake_audio(10), "invalid ID3 footer"},
      {"footer size byte", bad_size + fake_audio(10), "invalid ID3 footer"},
      {"footer flags byte", bad_flags + fake_audio(10), "invalid ID3 footer"},
      {"short header", std::string("ID3\x03\x00\x00", 6), "truncated ID3 header"},
      {"short body", truncated, "truncated ID3 body"},
      // A file that is nothing but tags: the v1 tag would overlap the v2 tag.
      {"overlap", id3v2_tag(3, 0, std::string(50, 'a') + "TAG" + std::string(125, 'b')),
       "overlapping ID3 tags"},
  };
  for (const auto& c : cases) {
    write_text(dir / "f", c.bytes);
    auto tags = capture_id3(dir / "f");
    ASSERT_FALSE(tags) << c.name;
    EXPECT_EQ(tags.error().text(), c.error) << c.name;
  }

  // The same footer, intact, is accepted and kept.
  write_text(dir / "f", good24 + fake_audio(10));
  auto tags = capture_id3(dir / "f");
  ASSERT_TRUE(tags) << tags.error().text();
  EXPECT_EQ(tags->prefix, good24);
  // A footer flag means nothing before v2.4: no footer is expected or kept.
  const std::string v3_flagged = id3v2_tag(3, 0x10, body);
  // Ten bytes shaped like a footer follow the tag. They must stay with the audio, so the captured
  // prefix ends before them.
  write_text(dir / "f", v3_flagged + "3DIxxxxxxx" + fake_audio(10));
  tags = capture_id3(dir / "f");
  ASSERT_TRUE(tags) << tags.error().text();
  EXPECT_EQ(tags->prefix, v3_flagged);

  // A file that cannot be opened reports a system error, which callers can tell apart from a
  // malformed tag by type.
  auto missing = capture_id3(dir / "missing.mp3");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<SysErrno>());
}

TEST(CaptureID3, TagsMayTotalAtMost32MiB) {
  TempDir dir;
  constexpr uint32_t kLimit = 33554432;
  // Exactly at the limit (two tags): accepted.
  const std::string first = id3v2_tag(3, 0, std::string(1000, '\0'));
  // The first tag takes 1010 bytes and this one's header 10, so a body of kLimit - 1020 brings the
  // sum to exactly kLimit. The limit covers the tags together, not one at a time.
  const std::string second = id3v2_tag(3, 0, std::string(kLimit - first.size() - 10, '\0'));
  write_text(dir / "at.mp3", first + second + fake_audio(10));
  auto tags = capture_id3(dir / "at.mp3");
  ASSERT_TRUE(tags) << tags.error().text();
  EXPECT_EQ(tags->prefix.size(), kLimit);

  // One byte more is refused from the header alone, before the body is read or checked.
  std::string over = id3v2_tag(3, 0, std::string(kLimit - 10 + 1, '\0'));
  write_text(dir / "over.mp3", over + fake_audio(10));
  tags = capture_id3(dir / "over.mp3");
  ASSERT_FALSE(tags);
  EXPECT_EQ(tags.error().text(), "ID3 tags exceed 33554432 bytes");
  // This file has 110 bytes but its header claims more than the limit. The limit error, rather
  // than "truncated ID3 body", shows which check comes first.
  write_text(dir / "claim.mp3", over.substr(0, 10) + fake_audio(100));
  tags = capture_id3(dir / "claim.mp3");
  ASSERT_FALSE(tags);
  EXPECT_EQ(tags.error().text(), "ID3 tags exceed 33554432 bytes");
}

TEST(Restore, EmptyRecordLeavesTheFileAlone) {
  TempDir dir;
  write_text(dir / "out.mp3", fake_audio(100));
  const auto before = file_id(dir / "out.mp3");
  ASSERT_TRUE(restore(ID3{}, dir / "out.mp3"));
  // Comparing the file's identity as well as its bytes tells an untouched file from one replaced
  // by an equal copy.
  EXPECT_EQ(*file_id(dir / "out.mp3"), *before);
  EXPECT_EQ(read_text(dir / "out.mp3"), fake_audio(100));
}

TEST(Restore, KeepsPermissionBitsAndTheRenderedV1Tag) {
  TempDir dir;
  const ID3 tags{id3v2_tag(3, 0, frame_v3("TIT2", std::string("\x00", 1) + "t")), id3v1_tag("src")};
  // The rendered file's own trailing v1 tag is audio as far as the splice is concerned.
  const std::string audio = fake_audio(700) + id3v1_tag("rendered");
  // Under a common umask such as 022, a new file requested with 0666 gets 0644, so this list
  // catches a replacement that relies on its creation mode.
  for (unsigned perms : {0600u, 0640u, 0666u, 0755u}) {
    write_text(dir / "out.mp3", audio, perms);
    ASSERT_TRUE(restore(tags, dir / "out.mp3"));
    EXPECT_EQ(*file_mode(dir / "out.mp3"), perms) << std::oct << perms;
    // Two v1 tags end up back to back. The source's comes last, in the final 128 bytes where
    // readers look for a v1 tag.
    EXPECT_EQ(read_text(dir / "out.mp3"), tags.prefix + audio + tags.suffix);
  }
  EXPECT_THAT(leftovers(dir.path()), ::testing::IsEmpty());
}

TEST(Restore, FailuresLeaveTheRenderedFileAsItWas) {
  TempDir dir;
  // The prefix must not be empty here, because restore leaves the file alone for an empty record
  // and would succeed.
  const ID3 tags{id3v2_tag(3, 0, std::string(64, '\0')), ""};
  std::string truncated_own = id3v2_tag(4, 0, std::string(64, '\0'));
  // The header promises 64 body bytes, but a 40-byte file holds 30 of them.
  truncated_own.resize(40);
  struct Case {
    const char* name;
    std::string rendered;
    std::string error;
  } cases[] = {
      {"only a tag", id3v2_tag(4, 0, std::string(32, '\0')), "output contains no audio after ID3 tags"},
      {"empty", "", "output contains no audio after ID3 tags"},
      {"malformed own tag", truncated_own, "truncated ID3 body"},
      {"bad own version", id3v2_tag(9, 0, "x") + fake_audio(50), "unsupported ID3 version 9.0"},
  };
  for (const auto& c : cases) {
    write_text(dir / "out.mp3", c.rendered, 0640);
    auto r = restore(tags, dir / "out.mp3");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
    EXPECT_EQ(read_text(dir / "out.mp3"), c.rendered) << c.name;
  }
  EXPECT_FALSE(restore(tags, dir / "missing.mp3"));
  EXPECT_THAT(leftovers(dir.path()), ::testing::IsEmpty());
}

TEST(Restore, AWriteFailureHalfwayLeavesTheOldFileAndNoTempFile) {
  TempDir dir;
  // The finished file would be 1010 + 262144 + 128 = 263282 bytes, well above the 65536-byte limit
  // set below, so the failure comes after part of the data has been written.
  const std::string audio = fake_audio(256 * 1024);
  write_text(dir / "out.mp3", audio, 0644);
  const auto before = *file_id(dir / "out.mp3");
  const ID3 tags{id3v2_tag(3, 0, std::string(1000, '\0')), id3v1_tag("t")};

  // A file-size limit below the new file's size makes a write fail halfway, as a full disk
  // would; the signal it raises is ignored so the write returns an error instead.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  // Lowering the soft limit alone lets the process raise it again afterwards without special
  // rights.
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = restore(tags, dir / "out.mp3");
  // The limit and the signal handler belong to the whole process. They are put back before the
  // checks on r, which could leave the test early and affect later tests.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), ::testing::HasSubstr("write"));
  EXPECT_EQ(*file_id(dir / "out.mp3"), before);
  EXPECT_TRUE(read_text(dir / "out.mp3") == audio);
  EXPECT_THAT(leftovers(dir.path()), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tessaro::metadata
