// The room a render's decode needs in its temporary folder, against a disk of a given size:
// the free-space figure is the test's (the disk's size less the files in the folder), the
// decode and the render are real.
#include <gtest/gtest.h>

#include "render/decode_cache.h"
#include "render/render_edit.h"
#include "render/temp_space.h"
#include "support/test_support.h"

namespace tessaro::render {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr uint64_t kMiB = 1ull << 20;

class TempSpace : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    // 60 s: a decode of about 21 MB, more than one look at the free space.
    testing::make_music(*dir_ / "song.wav", 60);
  }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override { forget_decodes(); }
  void TearDown() override {
    set_free_space_probe(nullptr);
    forget_decodes();
  }

  // A disk of `size` bytes holding only the files in the temporary folder.
  void disk_of(uint64_t size) {
    const fs::path dir = temp_.path();
    set_free_space_probe([size, dir](const fs::path& asked) -> std::optional<uint64_t> {
      EXPECT_EQ(asked, dir);
      uint64_t used = 0;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.is_regular_file(ec)) used += e.file_size(ec);
      return used >= size ? 0 : size - used;
    });
  }

  struct Run {
    Result<> result;
    std::string printed;
  };
  Run render(const char* out, double source_seconds) {
    RenderRequest req;
    req.source = *dir_ / "song.wav";
    req.destination = out_.path() / out;
    req.format = "mp3";
    req.words = {{3.0, 3.5, "mute"}};
    req.temp_dir = temp_.path();
    req.source_seconds = source_seconds;
    RenderHooks hooks;
    hooks.planner = EffectPlanner::core();
    hooks.planner.log = nullptr;
    Run run;
    hooks.print = [&](std::string_view s) { run.printed += s; };
    run.result = render_edit(Context::background(), {"/usr/bin/ffmpeg", nullptr}, req, hooks);
    return run;
  }

  bool empty(const fs::path& dir) { return fs::is_empty(dir); }

  static inline TempDir* dir_ = nullptr;
  TempDir out_;
  TempDir temp_;
};

TEST_F(TempSpace, AFullDiskIsSaidPlainlyAndLeavesNothing) {
  const std::string in = "not enough free space in " + temp_.path().string() + ": needs about ";
  struct Case {
    const char* name;
    uint64_t disk;
    double seconds;  // the length the caller gives (0: none, only the words tell)
    std::string says;
  } cases[] = {
      // Known before the decode starts: a 10-minute song needs 212 MB.
      {"too small for the song's length", 200 * kMiB, 600, in + "212 MB"},
      // Found while decoding: the song's length was not given, and the disk fills up on the way.
      {"fills during the decode", 90 * kMiB, 0, in},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    disk_of(c.disk);
    auto run = render("out.mp3", c.seconds);
    ASSERT_FALSE(run.result);
    EXPECT_TRUE(run.result.error().text().starts_with(c.says)) << run.result.error().text();
    EXPECT_TRUE(run.result.error().text().ends_with(" MB")) << run.result.error().text();
    EXPECT_TRUE(empty(temp_.path()));
    EXPECT_TRUE(empty(out_.path()));
  }
  // With room the same render goes through.
  disk_of(400 * kMiB);
  auto ok = render("out.mp3", 60);
  ASSERT_TRUE(ok.result) << ok.result.error().text();
  EXPECT_TRUE(fs::exists(out_.path() / "out.mp3"));
}

TEST_F(TempSpace, TheDecodeIsKeptOnlyWhileTheFreeSpaceCouldHoldItAgain) {
  const std::string reused = "Decode command: none";
  // 100 MiB: the 21 MB decode fits, but after it less than its own size and the reserve
  // would be left free, so the next render decodes again.
  disk_of(100 * kMiB);
  ASSERT_TRUE(render("a.mp3", 60).result);
  auto again = render("b.mp3", 60);
  ASSERT_TRUE(again.result) << again.result.error().text();
  EXPECT_EQ(again.printed.find(reused), std::string::npos);
  // Plenty of room: kept, and the next render of the same song needs no decode.
  disk_of(4096 * kMiB);
  ASSERT_TRUE(render("c.mp3", 60).result);
  auto kept = render("d.mp3", 60);
  ASSERT_TRUE(kept.result);
  EXPECT_NE(kept.printed.find(reused), std::string::npos) << kept.printed;
  // A song that does not fit beside the kept one: the kept one makes way for it.
  int looks = 0;
  set_free_space_probe([&looks](const fs::path&) -> std::optional<uint64_t> {
    return ++looks == 1 ? 10 * kMiB : 4096 * kMiB;
  });
  const Result<> room = make_room_for_decode(temp_.path(), 21 * kMiB);
  EXPECT_TRUE(room);
  EXPECT_FALSE(forget_decodes());  // it was let go already
  EXPECT_EQ(looks, 2);
}

}  // namespace
}  // namespace tessaro::render
