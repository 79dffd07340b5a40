/*
 * Checks the song length limit from its source to the sentence the user reads. A scripted server
 * plays the limits service, and its request count and queued answers reveal whether a value came
 * from the cache. Cached limits outlive a single call, so a case that needs a new answer uses an
 * API key not seen before.
 */
#include "cloud/song_limits.h"

#include <gtest/gtest.h>

#include "app/app.h"
#include "cloud/backend_error.h"
#include "script_server.h"
#include "support/test_support.h"

namespace tessaro::cloud {
namespace {

TEST(SongLimits, LengthCheckAndTexts) {
  // Eight minutes is 480 s, but 485 s still passes and 486 s is refused, so the check allows 5 s
  // of slack. The message shows the real length, 8:06, against the plain 8-minute limit.
  EXPECT_TRUE(check_song_length(8, 485));
  auto refused = check_song_length(8, 486);
  ASSERT_FALSE(refused);
  const auto* b = refused.error().find<BackendError>();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->status_code, 422);
  EXPECT_EQ(b->code, "SONG_TOO_LONG");
  EXPECT_EQ(b->backend_error, "SONG_TOO_LONG");
  EXPECT_EQ(b->message, "Too long: 8:06 is over your plan's 8-minute song limit. DJ mixes and podcasts are a planned feature.");
  EXPECT_EQ(refused.error().text(), "SONG_TOO_LONG: " + b->message);
  // A limit of 0 means no limit, and a length of 0 is not refused either.
  EXPECT_TRUE(check_song_length(0, 10000));
  EXPECT_TRUE(check_song_length(8, 0));
  EXPECT_EQ(format_song_duration(3725), "1:02:05");
  // Seconds are rounded before they are split into minutes, so 59.5 carries over to 1:00 and never
  // shows as 0:60.
  EXPECT_EQ(format_song_duration(59.5), "1:00");
  EXPECT_EQ(format_song_duration(492), "8:12");
}

TEST(SongLimits, ParseRange) {
  struct {
    const char* text;
    // 0 stands for no usable value. Whole numbers up to 1440, the minutes in a day, are accepted;
    // 1441 and the fraction 7.5 are not.
    int want;
  } cases[] = {{" 12 ", 12}, {"0", 0}, {"1441", 0}, {"abc", 0}, {"", 0}, {"1440", 1440}, {"7.5", 0}};
  for (auto& c : cases) EXPECT_EQ(parse_max_song_minutes(c.text), c.want) << c.text;
}

TEST(SongLimits, ResolutionOrderAndCache) {
  testing::ScriptServer s;
  // Clears the variable for this test, because a value set on the machine would win over the
  // server's answer.
  testing::ScopedEnv no_env("TESSARO_MAX_SONG_MINUTES", std::nullopt);
  auto ctx = Context::background();
  s.script({{200, R"({"maxSongMinutes": 7.9})", {}}});
  // The fraction is cut off, not rounded: 7.9 gives 7. The trailing slash on the address changes
  // neither the request path nor the cache entry that the next call finds.
  EXPECT_EQ(resolve_max_song_minutes(ctx, s.url() + "/", "key-a"), 7);
  EXPECT_EQ(s.last_path, "/api/protected/limits");
  EXPECT_EQ(s.last_headers["X-API-Key"], "key-a");
  s.script({{200, R"({"maxSongMinutes": 30})", {}}});
  EXPECT_EQ(resolve_max_song_minutes(ctx, s.url(), "key-a"), 7);  // cached, no request
  EXPECT_EQ(s.count(), 1);
  // The context value beats the cached 7. The block below adds the variable: it beats the cache
  // with 12 but loses to the context's 20.
  EXPECT_EQ(resolve_max_song_minutes(with_max_song_minutes(ctx, 20), s.url(), "key-a"), 20);
  {
    testing::ScopedEnv env("TESSARO_MAX_SONG_MINUTES", " 12 ");
    EXPECT_EQ(resolve_max_song_minutes(ctx, s.url(), "key-a"), 12);
    EXPECT_EQ(resolve_max_song_minutes(with_max_song_minutes(ctx, 20), s.url(), "key-a"), 20);
  }
  // An answer with many other members is read whole, however far its own member comes.
  const std::string padding(40 * 1024, 'p');
  s.script({{200, R"({"plan": "free", "padding": ")" + padding + R"(", "maxSongMinutes": 45})", {}}});
  EXPECT_EQ(resolve_max_song_minutes(ctx, s.url(), "key-long-answer"), 45);
  int key = 0;
  // Four unusable answers: 0.5 is less than a whole minute, 2000 is above 1440, a 500 is refused
  // although its body is valid, and the last is not JSON. Each leads to the default of 8 minutes.
  for (testing::Answer bad : {testing::Answer{200, R"({"maxSongMinutes": 0.5})", {}}, testing::Answer{200, R"({"maxSongMinutes": 2000})", {}},
                              testing::Answer{500, R"({"maxSongMinutes": 30})", {}}, testing::Answer{200, "not json", {}}}) {
    s.script({bad});
    std::string k = "key-bad-" + std::to_string(key++);
    EXPECT_EQ(resolve_max_song_minutes(ctx, s.url(), k), 8) << bad.body;
    // If the second call asked the server again, it would get this valid 30 instead of 8.
    s.script({{200, R"({"maxSongMinutes": 30})", {}}});
    EXPECT_EQ(resolve_max_song_minutes(ctx, s.url(), k), 8) << "the fall-back is cached";
  }
}

TEST(SongLimits, ProbeAndEditorTexts) {
  testing::TempDir dir;
  testing::make_music(dir / "song.wav", 2.5);
  auto tools = proc::ToolRunner::core();
  auto d = probe_audio_duration(tools, dir / "song.wav");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_NEAR(*d, 2.5, 0.01);
  testing::write_text(dir / "junk.mp3", "junk");
  auto bad = probe_audio_duration(tools, dir / "junk.mp3");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("error probing audio duration: exit status 1\nffprobe output: "));

  // A message of blanks counts as missing, so the code selects the sentence. A real message is
  // shown instead, trimmed.
  EXPECT_EQ(app::song_too_long_text(backend_error({422, "", "SONG_DURATION_UNAVAILABLE", "  "})),
            "Tessaro could not read this song's length. Re-export the file and try again.");
  EXPECT_EQ(app::song_too_long_text(backend_error({422, "", "SONG_TOO_LONG", " Service says no. "})), "Service says no.");
  // A body without a message of its own is no sentence for the user.
  EXPECT_EQ(app::song_too_long_text(parse_tessaro_error_body("prepare", 422, R"({"code":"SONG_DURATION_UNAVAILABLE","message":""})")),
            "Tessaro could not read this song's length. Re-export the file and try again.");
  EXPECT_EQ(app::song_too_long_text(parse_tessaro_error_body("prepare", 422, R"({"error":"SONG_TOO_LONG"})")),
            "This song is longer than your plan allows. DJ mixes and podcasts are a planned feature.");
  EXPECT_EQ(app::song_too_long_text(Error("x")),
            "This song is longer than your plan allows. DJ mixes and podcasts are a planned feature.");
}

}  // namespace
}  // namespace tessaro::cloud
