/*
 * Checks carrying ID3 tags over a re-encoding: preserve_id3_metadata() takes them from the source,
 * ffmpeg renders a new file, and restore_id3_metadata() puts them onto it. The optional record
 * passed between the two calls is the only link, and an empty one tells the restore to do nothing.
 * Failures in either step are expected as a single warning with the audio left as rendered.
 * Messages go through a TagReporter, which most tests point at a recorder, while the last test
 * checks the real output streams.
 */
#include "metadata/id3_render.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metadata/id3_fixtures.h"
#include "base/file.h"
#include "support/test_support.h"

namespace tessaro::metadata {
namespace {

using namespace tessaro::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// Both warnings end in ": " and the cause follows, so the tests append the expected cause to get
// the full text.
constexpr const char* kCaptureWarning =
    "[metadata] WARNING: could not preserve source tags; DJ cues and other embedded metadata may be "
    "missing: ";
constexpr const char* kRestoreWarning =
    "[metadata] WARNING: clean audio saved, but original tags (DJ cues, artwork) could not be restored: ";

struct Recorder {
  std::vector<std::string> warnings, notes;
  // The callbacks hold a pointer to this recorder, so it has to outlive the reporter. Without
  // `verbose` the note callback stays unset, which is how a reporter says that it doesn't want
  // success messages.
  TagReporter reporter(bool verbose) {
    TagReporter r;
    r.warn = [this](std::string_view s) { warnings.emplace_back(s); };
    if (verbose) r.note = [this](std::string_view s) { notes.emplace_back(s); };
    return r;
  }
};

class RenderTags : public ::testing::Test {
 protected:
  void SetUp() override {
    // The explicit length keeps the zero encoding byte, which a plain "\x00" would drop.
    tag_ = id3v2_tag(3, 0, frame_v3("TBPM", std::string("\x00", 1) + "128"));
    v1_ = id3v1_tag("title");
    // The audio starts without tags, so what src.mp3 carries at its two ends is exactly `tag_` and
    // `v1_`.
    make_bare_mp3(dir_ / "music.mp3", 1.0);
    write_text(dir_ / "src.mp3", tag_ + read_text(dir_ / "music.mp3") + v1_);
  }
  // An encoder's output: its own tag, then audio.
  std::string render(const std::string& name, const std::string& ext = ".mp3") {
    auto out = dir_ / (name + ext);
    ffmpeg({"-i", (dir_ / "src.mp3").string(), out.string()});
    return out.string();
  }

  TempDir dir_;
  std::string tag_, v1_;
};

TEST_F(RenderTags, Mp3RoundTripCarriesTheTagsWithNotesOnlyWhenVerbose) {
  for (bool verbose : {false, true}) {
    Recorder rec;
    auto tags = preserve_id3_metadata(dir_ / "src.mp3", "mp3", rec.reporter(verbose));
    ASSERT_TRUE(tags.has_value());
    const auto out = render("out");
    restore_id3_metadata(out, "mp3", tags, rec.reporter(verbose));
    const std::string bytes = read_text(out);
    // Whole tags are compared byte for byte at both ends. The encoder's own tag at the front must
    // have been replaced, or the file would begin with that instead.
    EXPECT_TRUE(bytes.starts_with(tag_));
    EXPECT_TRUE(bytes.ends_with(v1_));
    EXPECT_THAT(rec.warnings, IsEmpty());
    if (verbose)
      EXPECT_THAT(rec.notes, ElementsAre("[metadata] captured original ID3 tags",
                                         "[metadata] restored original ID3 tags"));
    else
      EXPECT_THAT(rec.notes, IsEmpty());
  }
}

TEST_F(RenderTags, OnlyTheExactFormatMp3TouchesTags) {
  // The comparison neither folds case nor trims: "MP3" and "mp3 " count as other formats, just
  // like "opus" and the empty name.
  for (const char* format : {"opus", "", "MP3", "mp3 "}) {
    Recorder rec;
    EXPECT_FALSE(preserve_id3_metadata(dir_ / "src.mp3", format, rec.reporter(true)).has_value()) << format;
    // Even handed a record, a non-mp3 restore leaves the output alone.
    const auto out = render("out", std::string(format) == "opus" ? ".opus" : ".mp3");
    const std::string before = read_text(out);
    const auto id = *file_id(out);
    // The record is built by hand because the capture above returned none. With a real record in
    // place, only the format can be what stops the restore.
    restore_id3_metadata(out, format, ID3{tag_, v1_}, rec.reporter(true));
    EXPECT_TRUE(read_text(out) == before) << format;
    EXPECT_EQ(*file_id(out), id) << format;
    EXPECT_THAT(rec.warnings, IsEmpty());
    EXPECT_THAT(rec.notes, IsEmpty());
  }
}

TEST_F(RenderTags, UntaggedSourceLeavesTheOutputUntouched) {
  Recorder rec;
  auto tags = preserve_id3_metadata(dir_ / "music.mp3", "mp3", rec.reporter(false));
  // A source without tags still gives a record, unlike a failed capture, which gives none. Neither
  // leads to a change in the output.
  ASSERT_TRUE(tags.has_value());
  const auto out = render("out");
  const std::string before = read_text(out);
  const auto id = *file_id(out);
  restore_id3_metadata(out, "mp3", tags, rec.reporter(false));
  // Same inode: the file was not rewritten, not merely rewritten with the same bytes.
  EXPECT_EQ(*file_id(out), id);
  EXPECT_TRUE(read_text(out) == before);
  EXPECT_THAT(rec.warnings, IsEmpty());
}

TEST_F(RenderTags, CaptureFailuresWarnAndTheExportGoesOnWithoutTags) {
  std::string footer_bad = id3v2_tag(4, 0x10, frame_v4("TIT2", std::string("\x03", 1) + "x"));
  // The footer is the last 10 bytes of the tag, so this overwrites the first letter of its "3DI"
  // mark and leaves the header intact.
  footer_bad[footer_bad.size() - 10] = 'X';
  std::string huge = id3v2_tag(3, 0, "");
  const std::string big = synchsafe4(33554432);
  // Bytes 6 to 9 of the header hold the size. The tag only claims 33554432 bytes and the file is
  // far smaller, so the limit has to be judged by the claim, before the body is read.
  huge.replace(6, 4, big);
  struct Case {
    std::string bytes;
    std::string cause;
  } cases[] = {
      {footer_bad, "invalid ID3 footer"},
      {huge, "ID3 tags exceed 33554432 bytes"},
  };
  for (const auto& c : cases) {
    write_text(dir_ / "bad.mp3", c.bytes + read_text(dir_ / "music.mp3"));
    Recorder rec;
    auto tags = preserve_id3_metadata(dir_ / "bad.mp3", "mp3", rec.reporter(false));
    EXPECT_FALSE(tags.has_value());
    EXPECT_THAT(rec.warnings, ElementsAre(kCaptureWarning + c.cause));
    const auto out = render("out");
    const std::string before = read_text(out);
    restore_id3_metadata(out, "mp3", tags, rec.reporter(false));
    EXPECT_TRUE(read_text(out) == before);
    // Still the one warning from the capture: restoring from an empty record adds no second one.
    EXPECT_EQ(rec.warnings.size(), 1u);
  }
}

TEST_F(RenderTags, RestoreFailureWarnsAndKeepsTheRender) {
  Recorder rec;
  auto tags = preserve_id3_metadata(dir_ / "src.mp3", "mp3", rec.reporter(false));
  ASSERT_TRUE(tags.has_value());
  // A tag of 10 header bytes and 20 of padding with nothing behind it, so there is no audio to put
  // the old tags onto.
  const std::string only_tag = id3v2_tag(4, 0, std::string(20, '\0'));
  write_text(dir_ / "out.mp3", only_tag);
  restore_id3_metadata(dir_ / "out.mp3", "mp3", tags, rec.reporter(false));
  EXPECT_THAT(rec.warnings,
              ElementsAre(std::string(kRestoreWarning) + "output contains no audio after ID3 tags"));
  // The output keeps its former bytes: the failure must be noticed before anything is written over
  // it.
  EXPECT_EQ(read_text(dir_ / "out.mp3"), only_tag);
}

TEST(TagReporter, EditorPrintsToStandardOutputAndCoreToAStampedStandardError) {
  TempDir dir;
  // A header with major version 7 and size 0. The length is given because the zero bytes would
  // otherwise cut the literal short.
  write_text(dir / "bad.mp3", std::string("ID3\x07\x00\x00\x00\x00\x00\x00", 10) + "audio");

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  preserve_id3_metadata(dir / "bad.mp3", "mp3", TagReporter::editor());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            std::string(kCaptureWarning) + "unsupported ID3 version 7.0\n");

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The same failure as above, so the two reporters differ only in the stream and the time stamp.
  // The stamp varies from run to run, hence a pattern instead of an exact text.
  preserve_id3_metadata(dir / "bad.mp3", "mp3", TagReporter::core());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_THAT(
      ::testing::internal::GetCapturedStderr(),
      MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\[metadata\\] WARNING: could not "
                   "preserve source tags; .*: unsupported ID3 version 7\\.0\n"));

  // The editor never notes successes; the core does only when verbose.
  write_text(dir / "ok.mp3", id3v2_tag(3, 0, "") + "audio");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Both calls share one capture, so empty streams prove the silence of the editor and of the
  // quiet core together.
  preserve_id3_metadata(dir / "ok.mp3", "mp3", TagReporter::editor());
  preserve_id3_metadata(dir / "ok.mp3", "mp3", TagReporter::core(false));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ::testing::internal::CaptureStderr();
  preserve_id3_metadata(dir / "ok.mp3", "mp3", TagReporter::core(true));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::EndsWith(" [metadata] captured original ID3 tags\n"));
}

}  // namespace
}  // namespace tessaro::metadata
