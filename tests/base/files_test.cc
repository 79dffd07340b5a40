/*
 * Tests file helpers on real temporary folders: replacing a file whole, temporary files that
 * delete themselves, reads with a size limit and folder creation with permissions. A replace
 * either installs the new content or leaves the old, and in both cases no extra file stays in the
 * folder.
 */
#include "base/files.h"

#include <sys/resource.h>

#include <csignal>

#include <gtest/gtest.h>

#include "base/file.h"
#include "support/test_support.h"

namespace tessaro {
namespace {

TEST(Files, ReplaceFileSetsPermissionsAndLeavesNoTemp) {
  testing::TempDir dir;
  auto p = dir / "state.json";
  testing::write_text(p, "old", 0644);
  ASSERT_TRUE(replace_file(p, "new", 0600));
  EXPECT_EQ(testing::read_text(p), "new");
  EXPECT_EQ(file_mode(p).value(), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(Files, FailedReplaceKeepsTheOldFileAndLeavesNoTemp) {
  // A file-size limit makes the write fail part way, as a full disk would (root included).
  testing::TempDir dir;
  auto p = dir / "keep.txt";
  testing::write_text(p, "precious");
  struct rlimit old {};
  getrlimit(RLIMIT_FSIZE, &old);
  // The default action of SIGXFSZ ends the process; with the signal ignored, the write returns an
  // error instead.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Lowers the soft limit alone, since the hard limit could not be raised again without privilege.
  // The 1000-byte write crosses 16 bytes.
  small.rlim_cur = 16;
  setrlimit(RLIMIT_FSIZE, &small);
  auto r = replace_file(p, std::string(1000, 'x'));
  // Restored before any assertion, because the limit holds for the whole process and ASSERT may
  // return early.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("write ")) << r.error().text();
  EXPECT_EQ(testing::read_text(p), "precious");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(Files, ReplaceIntoMissingFolderFailsCleanly) {
  testing::TempDir dir;
  auto r = replace_file(dir / "no" / "such" / "x", "data");
  ASSERT_FALSE(r);
  const auto* e = r.error().find<SysErrno>();
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->not_found());
}

TEST(Files, TempGuardDeletesAndLimitedReadRefuses) {
  testing::TempDir dir;
  fs::path kept;
  {
    auto g = make_temp_file(dir.path(), "upload-*.flac");
    ASSERT_TRUE(g);
    kept = g->path();
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_EQ(kept.extension(), ".flac");
  }
  EXPECT_FALSE(fs::exists(kept));
  testing::write_text(dir / "big", std::string(100, 'x'));
  EXPECT_TRUE(read_file_limited(dir / "big", 100));
  // The limit is inclusive: 100 bytes pass a limit of 100 and fail one of 99.
  EXPECT_FALSE(read_file_limited(dir / "big", 99));
}

TEST(Files, MakeDirsAppliesPermissionsToNewFolders) {
  testing::TempDir dir;
  ASSERT_TRUE(make_dirs(dir / "a" / "b", 0700));
  EXPECT_EQ(file_mode(dir / "a").value(), 0700u);
  EXPECT_EQ(file_mode(dir / "a" / "b").value(), 0700u);
}

}  // namespace
}  // namespace tessaro
