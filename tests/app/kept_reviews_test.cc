/*
 * Exercises the store that keeps one review file per song, first directly and then through the
 * bound methods. The direct tests save into a temporary folder and read back through load, summary
 * and the file names on disk, so a result is checked both as the store reports it and as it lies
 * in the folder. Files are also written there by hand to stand for damage or an interrupted write.
 * The method tests go through the table an App has filled, where loading a song first yields the
 * key that saving and forgetting then take.
 */
#include "app/kept_reviews.h"

#include <gtest/gtest.h>

#include <chrono>

#include "app/app.h"
#include "base/crypto.h"
#include "base/file.h"
#include "bridge/method_table.h"
#include "support/test_support.h"

namespace tessaro::app {
namespace {

namespace fs = std::filesystem;

// The effect goes into the selected word's action, while the region is a beep in each review. Two
// calls with the same arguments give equal JSON, so tests compare a loaded review with a freshly
// built one.
json review_with(const std::string& word, const std::string& effect) {
  return json{{"version", 1},
              {"transcript", {{"text", word}, {"words", json::array({{{"word", word}, {"start", 1.25}, {"end", 1.5}}})}}},
              {"selection", json::array({{{"word", word}, {"start", 1.25}, {"end", 1.5}, {"action", effect}}})},
              {"regions", json::array({{{"id", "r1"}, {"start", 2.0}, {"end", 2.5}, {"effect", "beep"}}})},
              {"sound", {{"id", ""}, {"volume", 0.7}}}};
}

const std::string kKey = hex_encode(sha256("a song"));
const std::string kOther = hex_encode(sha256("another song"));

// Members are built in the order written: the store needs dir, and its log callback appends to
// lines through this, so both must stay declared above it. Destruction runs the other way, so the
// store is gone before the lines and the folder.
struct KeptStore : ::testing::Test {
  testing::TempDir tmp;
  fs::path dir = tmp / "reviews";
  std::vector<std::string> lines;
  KeptReviewStore store{dir, [this](std::string_view l) { lines.emplace_back(l); }};

  // Directory iteration has no defined order, hence the sort. The iterator throws if the folder
  // does not exist, so call this only after something has been saved.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Gives null both when nothing is kept and when loading fails, but a failure is also recorded as
  // a test failure, so the two do not pass for each other.
  json loaded(const std::string& key) {
    auto r = store.load(key);
    EXPECT_TRUE(r) << r.error().text();
    return r && *r ? (*r)->second : json(nullptr);
  }
};

TEST_F(KeptStore, SavedReviewLoadsBackWithItsSongAndTime) {
  auto meta = store.save(kKey, "/music/Song.mp3", review_with("beer", "beep"), 1700000000123);
  ASSERT_TRUE(meta) << meta.error().text();
  EXPECT_EQ(meta->song_name, "Song.mp3");
  auto r = store.load(kKey).value();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->second, review_with("beer", "beep"));
  EXPECT_EQ(r->first.song_path, "/music/Song.mp3");
  EXPECT_EQ(r->first.saved_at, 1700000000123);
  // The size reported is that of the whole file on disk, header line included, not just the
  // review's JSON.
  EXPECT_EQ(r->first.bytes, fs::file_size(dir / (kKey + ".review")));
  EXPECT_EQ(file_mode(dir).value(), 0700u);
  EXPECT_EQ(file_mode(dir / (kKey + ".review")).value(), 0600u);
  // Another song has nothing kept.
  EXPECT_FALSE(store.load(kOther).value());
}

TEST_F(KeptStore, NameBytesOutsideUtf8ComeBackUnchanged) {
  // A lone E9 byte is not valid UTF-8, and the JSON library's default dump throws on it, so the
  // store has to carry such bytes in some other form and restore them.
  json review = review_with("caf\xE9", "mute");
  // The literal is split because a hex escape takes in every hex digit after it: unsplit, the E9
  // would join the BD before it. The text must not be mistaken for an escaped byte on the way
  // back.
  review["note"] = "caf\xEF\xBF\xBD" "E9";  // a U+FFFD already followed by hex digits
  ASSERT_TRUE(store.save(kKey, "/music/caf\xE9.mp3", review, 1));
  auto r = store.load(kKey).value();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->second, review);
  EXPECT_EQ(r->first.song_path, "/music/caf\xE9.mp3");
}

TEST_F(KeptStore, ReviewsOfAnotherOutlineAreRefused) {
  // In turn: not an object, only a version, a version that is a string, words that are a number,
  // and no selection.
  for (const json& bad : {json::array(), json{{"version", 1}},
                          json{{"version", "1"}, {"transcript", {{"words", json::array()}}}, {"selection", json::array()}, {"regions", json::array()}},
                          json{{"version", 1}, {"transcript", {{"words", 3}}}, {"selection", json::array()}, {"regions", json::array()}},
                          json{{"version", 1}, {"transcript", {{"words", json::array()}}}, {"regions", json::array()}}}) {
    EXPECT_FALSE(store.save(kKey, "/s.mp3", bad, 1)) << bad.dump();
  }
  EXPECT_FALSE(store.save("ABC", "/s.mp3", review_with("a", "mute"), 1));
  // Three characters are swapped for three, so this has the length of a real key and a length
  // check alone would let it climb out of the folder.
  EXPECT_FALSE(store.save("../" + kKey.substr(3), "/s.mp3", review_with("a", "mute"), 1));
  EXPECT_FALSE(fs::exists(dir / (kKey + ".review")));
}

// A save replaces the file whole through a temporary file; one a killed editor left half
// written is never read, and goes once it is old.
TEST_F(KeptStore, WritesReplaceWholeAndLeftoversOfAKilledWriteAreIgnored) {
  ASSERT_TRUE(store.save(kKey, "/s.mp3", review_with("one", "mute"), 1));
  ASSERT_TRUE(store.save(kKey, "/s.mp3", review_with("two", "beep"), 2));
  EXPECT_EQ(names(), std::vector<std::string>{kKey + ".review"});
  EXPECT_EQ(loaded(kKey), review_with("two", "beep"));

  // The name starts with a dot and ends in .tmp, beside the real file, so neither load nor summary
  // may take it for a review.
  auto torn = dir / ("." + kKey + ".review.Ab12Cd.tmp");
  auto whole = testing::read_text(dir / (kKey + ".review"));
  testing::write_text(torn, whole.substr(0, whole.size() / 2));
  EXPECT_EQ(loaded(kKey), review_with("two", "beep"));
  EXPECT_EQ(store.summary().value().reviews.size(), 1u);

  // Ageing the leftover by an hour lets the next save clear it away; the names checked afterwards
  // show only the real file.
  fs::last_write_time(torn, fs::file_time_type::clock::now() - std::chrono::hours(1));
  ASSERT_TRUE(store.save(kKey, "/s.mp3", review_with("three", "reverse"), 3));
  EXPECT_EQ(names(), std::vector<std::string>{kKey + ".review"});
}

TEST_F(KeptStore, DamagedFilesAreNeverLoadedAndAreLogged) {
  ASSERT_TRUE(store.save(kKey, "/s.mp3", review_with("good", "mute"), 1));
  const std::string good = testing::read_text(dir / (kKey + ".review"));
  // The first newline ends the header and the body follows it; the cases below cut and swap at
  // this point.
  const auto nl = good.find('\n');
  // Always changes the byte, even one that is already 'a', and keeps the length, so the size
  // cannot give the damage away.
  auto flip = [](std::string s, size_t at) {
    s[at] = s[at] == 'a' ? 'b' : 'a';
    return s;
  };
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Both keys have the same length, so only the song named in the header differs from a good file.
  std::string other_key = good;
  other_key.replace(other_key.find(kKey), kKey.size(), kOther);
  const Case cases[] = {
      {"empty", ""},
      {"cut in the header", good.substr(0, nl / 2)},
      {"cut in the body", good.substr(0, nl + 1 + (good.size() - nl) / 2)},
      {"one byte of the body changed", flip(good, good.size() - 5)},
      {"bytes after the body", good + " "},
      {"header of another song", other_key},
      {"header not JSON", "garbage\n" + good.substr(nl + 1)},
      {"not a review at all", std::string(5000, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each case so that the count below is exactly the one line logged by this load.
    lines.clear();
    testing::write_text(dir / (kKey + ".review"), c.bytes);
    auto r = store.load(kKey);
    // Damage is not an error to the caller: load succeeds with nothing in it, just as for a song
    // never saved.
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(*r);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("damaged review ignored"), std::string::npos) << lines[0];
    EXPECT_TRUE(store.summary().value().reviews.empty());
  }
  // The next save writes a good file over it.
  ASSERT_TRUE(store.save(kKey, "/s.mp3", review_with("again", "mute"), 2));
  EXPECT_EQ(loaded(kKey), review_with("again", "mute"));
}

TEST_F(KeptStore, ReviewOverItsBoundIsRefusedAndOldestGoFirstPastTheTotal) {
  // Each file here is a little over 1 KB; the folder holds three.
  auto sized = [](int n) {
    json r = review_with("w", "mute");
    r["pad"] = std::string(1000, 'a' + n);
    return r;
  };
  // Measures a real file in a folder of its own, so the limits below follow the file format
  // instead of a fixed number.
  const uint64_t one = [&] {
    testing::TempDir t;
    KeptReviewStore s(t.path());
    return s.save(kKey, "/s.mp3", sized(0), 1).value().bytes;
  }();
  // The first limit is for one review, the second for the folder. Three and a half files' worth
  // holds three but not four, and the spare half absorbs small differences such as a longer path
  // or time.
  KeptReviewStore small(dir, {}, KeptReviewLimits{1500, 3 * one + one / 2});
  json big = review_with("w", "mute");
  big["pad"] = std::string(2000, 'x');
  auto refused = small.save(kKey, "/s.mp3", big, 1);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("too large to keep"), std::string::npos);

  std::vector<std::string> keys;
  for (int i = 0; i < 5; ++i) {
    keys.push_back(hex_encode(sha256("song " + std::to_string(i))));
    // Songs 0 to 2 fit; saving song 3 pushes out song 0, and saving song 4 pushes out song 1. That
    // leaves 4, 3 and 2, which the summary lists newest first.
    ASSERT_TRUE(small.save(keys.back(), "/s" + std::to_string(i) + ".mp3", sized(i), 10 + i));
    // Saved one after the other: the file times say which is older, however fast this runs.
    fs::last_write_time(dir / (keys.back() + ".review"), fs::file_time_type::clock::now() - std::chrono::minutes(10 - i));
  }
  auto s = small.summary().value();
  ASSERT_EQ(s.reviews.size(), 3u);
  EXPECT_EQ(s.reviews[0].key, keys[4]);
  EXPECT_EQ(s.reviews[2].key, keys[2]);
  EXPECT_LE(s.total_bytes, 3 * one + one / 2);
  // Saving an old song again makes it the newest: the next one to go is the oldest other.
  ASSERT_TRUE(small.save(keys[2], "/s2.mp3", sized(2), 20));
  // Song 0 was dropped earlier, so this is a fourth file again. Song 2 has just been rewritten,
  // which leaves song 3, dated seven minutes back, as the oldest.
  ASSERT_TRUE(small.save(keys[0], "/s0.mp3", sized(0), 21));
  EXPECT_FALSE(small.load(keys[3]).value());
  EXPECT_TRUE(small.load(keys[2]).value());
}

TEST_F(KeptStore, ForgetOneOrAll) {
  ASSERT_TRUE(store.save(kKey, "/a.mp3", review_with("a", "mute"), 1));
  ASSERT_TRUE(store.save(kOther, "/b.mp3", review_with("b", "mute"), 2));
  ASSERT_TRUE(store.forget(kKey));
  EXPECT_FALSE(store.load(kKey).value());
  EXPECT_TRUE(store.load(kOther).value());
  EXPECT_TRUE(store.forget(kKey));  // forgetting what is gone is no error
  // The leftover is removed along with the reviews but not counted, so the result below is 1.
  testing::write_text(dir / ("." + kOther + ".review.x.tmp"), "half");
  EXPECT_EQ(store.forget_all().value(), 1);
  EXPECT_TRUE(names().empty());
  EXPECT_FALSE(store.forget("not a key"));
}

// Through the bound methods as the page calls them: the key is the song's content.
struct KeptMethods : ::testing::Test {
  // The home folder and both variables come before the App, so they are in place when it is
  // constructed and until it has been destroyed.
  testing::TempDir home;
  testing::ScopedEnv h{"HOME", home.path().string()};
  testing::ScopedEnv c{"XDG_CONFIG_HOME", (home / "config").string()};
  App app;
  bridge::MethodTable table;
  void SetUp() override { app.bind(table); }
  json call(const std::string& name, const json& args) {
    auto out = table.call(Context::background(), bridge::qualified_name(name), args);
    EXPECT_TRUE(out.ok()) << name << ": " << out.error;
    return out.result;
  }
};

TEST_F(KeptMethods, RenamedOrMovedCopyFindsTheReviewAndAnEditedFileDoesNot) {
  auto song = home / "Song.mp3";
  // The last bytes differ from the long run before them, and the key must equal the hash of the
  // full content, tail included.
  testing::write_text(song, std::string(3 << 20, 'x') + "the end");
  json first = call("LoadKeptReview", json::array({song.string()}));
  EXPECT_EQ(first["key"], hex_encode(sha256(testing::read_text(song))));
  // A song with nothing kept still gets its key, which the page needs for the first save.
  EXPECT_TRUE(first["review"].is_null());
  EXPECT_TRUE(first["savedAt"].is_null());

  json saved = call("SaveKeptReview", json::array({first["key"], song.string(), review_with("beer", "beep")}));
  EXPECT_EQ(saved["songName"], "Song.mp3");
  EXPECT_TRUE(fs::exists(home / "config/TessaroEditor/reviews" / (first["key"].get<std::string>() + ".review")));

  fs::create_directories(home / "Moved");
  auto moved = home / "Moved" / "Renamed.mp3";
  fs::rename(song, moved);
  json found = call("LoadKeptReview", json::array({moved.string()}));
  EXPECT_EQ(found["key"], first["key"]);
  EXPECT_EQ(found["review"], review_with("beer", "beep"));
  EXPECT_EQ(found["savedAt"], saved["savedAt"]);
  // The path stays the one given when saving; finding the review from a new place does not rewrite
  // it.
  EXPECT_EQ(found["songPath"], song.string());

  // The same path with other bytes (same size): another song.
  auto edited = testing::read_text(moved);
  edited[10] = 'y';
  testing::write_text(moved, edited);
  // Path and size are unchanged, so the modification time is the only outward sign of the edit.
  // Setting it five seconds ahead makes it differ however fast the test runs.
  fs::last_write_time(moved, fs::file_time_type::clock::now() + std::chrono::seconds(5));
  json other = call("LoadKeptReview", json::array({moved.string()}));
  EXPECT_NE(other["key"], first["key"]);
  EXPECT_TRUE(other["review"].is_null());

  json info = call("KeptReviewsInfo", json::array());
  ASSERT_EQ(info["reviews"].size(), 1u);
  EXPECT_EQ(info["reviews"][0]["songPath"], song.string());
  EXPECT_EQ(info["maxTotalBytes"], 64u << 20);
  call("ForgetKeptReview", json::array({first["key"]}));
  EXPECT_TRUE(call("LoadKeptReview", json::array({(home / "Moved" / "Renamed.mp3").string()}))["review"].is_null());
  // The count is 0 because the only kept review was already forgotten by its key.
  EXPECT_EQ(call("ForgetAllKeptReviews", json::array()), 0);
}

}  // namespace
}  // namespace tessaro::app
