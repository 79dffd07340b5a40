// The kept replacement sound: used again only while its file is unchanged.
#include "render/sound_cache.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/test_support.h"

namespace tessaro::render {
namespace {

namespace fs = std::filesystem;

TEST(SoundCache, KeepsOneShortSoundWhileItsFileIsUnchanged) {
  testing::TempDir dir;
  const fs::path a = dir / "a.mp3", b = dir / "b.mp3";
  std::ofstream(a) << "first";
  std::ofstream(b) << "other";
  DecodedSound sound{std::make_shared<const std::vector<float>>(std::vector<float>{0.1f, 0.2f}), {-20, -6}};
  remember_sound(a, sound);
  auto got = cached_sound(a);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->frames, sound.frames);
  EXPECT_EQ(got->levels.rms_db, -20);
  EXPECT_FALSE(cached_sound(b)) << "another file";

  std::ofstream(a) << "changed!";  // new size and time: decoded anew
  EXPECT_FALSE(cached_sound(a));
  remember_sound(a, sound);
  fs::last_write_time(a, fs::last_write_time(a) + std::chrono::seconds(1));  // same size, new time
  EXPECT_FALSE(cached_sound(a));

  remember_sound(b, sound);
  remember_sound(a, {std::make_shared<const std::vector<float>>(2 * 44100 * 61, 0.0f), {-20, -6}});
  EXPECT_FALSE(cached_sound(a)) << "a long sound is not kept";
  EXPECT_FALSE(cached_sound(b)) << "one sound at a time";
}

}  // namespace
}  // namespace tessaro::render
