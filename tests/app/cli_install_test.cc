// The installer's swap with its roll-back copy.
#include <gtest/gtest.h>

#include "app/cli_install.h"
#include "base/files.h"
#include "support/test_support.h"

namespace tessaro::app {
namespace {

namespace fs = std::filesystem;

TEST(CliSwap, TheOldProgramIsBackWhenTheNewOneCannotBeMoved) {
  testing::TempDir dir;
  const fs::path target = dir / "tessaro";
  const fs::path staged = dir / ".tessaro-staged-1";

  // Nothing installed yet: the staged program simply moves into place.
  testing::write_text(staged, "new-1");
  ASSERT_TRUE(replace_cli_binary(staged, target));
  EXPECT_EQ(*read_file(target), "new-1");

  // A roll-back copy left by an earlier failure is replaced, and gone after a good swap.
  testing::write_text(target.string() + ".old", "stale");
  testing::write_text(staged, "new-2");
  ASSERT_TRUE(replace_cli_binary(staged, target));
  EXPECT_EQ(*read_file(target), "new-2");
  EXPECT_FALSE(path_exists(target.string() + ".old"));

  // The second rename fails (the staged program is gone): the old one is put back.
  auto failed = replace_cli_binary(dir / ".tessaro-staged-missing", target);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "could not move the new CLI into place: rename " +
                                       (dir / ".tessaro-staged-missing").string() + " " + target.string() +
                                       ": no such file or directory");
  EXPECT_EQ(*read_file(target), "new-2");
  EXPECT_FALSE(path_exists(target.string() + ".old"));
}

}  // namespace
}  // namespace tessaro::app
