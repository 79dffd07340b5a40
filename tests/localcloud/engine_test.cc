// The recogniser and the lyrics readers, without the server around them.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/text.h"
#include "localcloud/engines/audio.h"
#include "localcloud/engines/id3_lyrics.h"
#include "localcloud/engines/speech.h"
#include "spoken_song.h"
#include "support/test_support.h"

namespace tessaro::localcloud {
namespace {

using tessaro::testing::TempDir;

const char* kModel = "/usr/share/pocketsphinx/model/en-us";

TEST(LyricWords, SplitsLikeAListenerHearsThem) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"Hello, world!", {"Hello", "world"}},
      {"don't stop   believin'", {"don't", "stop", "believin"}},
      {"[Chorus]\nla la (x2) la", {"la", "la", "la"}},
      {"well-known -- \"quoted\" ...", {"well-known", "quoted"}},
      {"", {}},
      {"(unclosed bracket words", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(lyric_words(c.in), c.want) << c.in;
}

std::string tag(int version, unsigned char flags, const std::string& frames) {
  std::string size = {static_cast<char>((frames.size() >> 21) & 0x7f), static_cast<char>((frames.size() >> 14) & 0x7f),
                      static_cast<char>((frames.size() >> 7) & 0x7f), static_cast<char>(frames.size() & 0x7f)};
  return "ID3" + std::string{static_cast<char>(version), 0, static_cast<char>(flags)} + size + frames;
}

std::string frame(int version, const std::string& id, const std::string& data) {
  const size_t n = data.size();
  std::string size = version == 4 ? std::string{static_cast<char>((n >> 21) & 0x7f), static_cast<char>((n >> 14) & 0x7f),
                                                static_cast<char>((n >> 7) & 0x7f), static_cast<char>(n & 0x7f)}
                                  : std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                                static_cast<char>(n >> 8), static_cast<char>(n)};
  return id + size + std::string(2, '\0') + data;
}

TEST(Id3Lyrics, ReadsUsltInEveryTextEncoding) {
  const std::string nul(1, '\0');
  const std::string utf16le_bom = "\xff\xfe";
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"latin1 v2.3", tag(3, 0, frame(3, "TIT2", nul + "Title") + frame(3, "USLT", nul + "eng" + "desc" + nul + "caf\xe9 song")),
       "caf\xc3\xa9 song"},
      {"utf8 v2.4", tag(4, 0, frame(4, "USLT", "\x03" "eng" + nul + "na\xc3\xafve")), "na\xc3\xafve"},
      {"utf16 with BOM", tag(3, 0, frame(3, "USLT", "\x01" "eng" + utf16le_bom + nul + nul + utf16le_bom + "h" + nul + "i" + nul)),
       "hi"},
      {"utf16be", tag(4, 0, frame(4, "USLT", "\x02" "eng" + nul + nul + nul + "o" + nul + "k")), "ok"},
      // Frame sizes count the real bytes; the stored tag has a 0 after every 0xFF.
      {"v2.3 unsynchronised", tag(3, 0x80, frame(3, "USLT", nul + "eng" + nul + "a\xff" + "b").insert(17, nul)),
       "a\xc3\xbf" "b"},
      {"empty frame skipped", tag(3, 0, frame(3, "USLT", nul + "eng" + nul + "  ") + frame(3, "USLT", nul + "eng" + nul + "second")),
       "second"},
      {"no tag", "just audio bytes", std::nullopt},
      {"no lyrics", tag(3, 0, frame(3, "TIT2", nul + "Title")), std::nullopt},
      {"frame longer than tag", tag(3, 0, frame(3, "USLT", nul + "eng" + nul + "text")).substr(0, 20), std::nullopt},
      {"v2.2", tag(2, 0, "ULT"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(id3_lyrics(c.bytes), c.want) << c.name;
  // A tag that claims more bytes than there are is refused, not read past.
  std::string lying = tag(3, 0, frame(3, "USLT", nul + "eng" + nul + "text"));
  lying[9] = 0x7f;
  EXPECT_EQ(id3_lyrics(lying), std::nullopt);
}

// An upload's tag is read from the file by its claimed size, cut to what the file holds: a
// few bytes claiming the largest tag (256 MiB) cost a few bytes, not a 256 MiB buffer, and the
// lyrics a whole tag holds are read as they are from the bytes.
TEST(Id3Lyrics, AnUploadIsReadNoFurtherThanItsBytes) {
  TempDir tmp;
  const std::string nul(1, '\0');
  const std::string whole = tag(3, 0, frame(3, "USLT", nul + "eng" + nul + "every word")) + "\xff\xfb audio";
  testing::write_text(tmp / "whole.mp3", whole);
  EXPECT_EQ(upload_lyrics(tmp / "whole.mp3"), "every word");
  std::string claims_most = whole;
  claims_most.replace(6, 4, "\x7f\x7f\x7f\x7f");
  testing::write_text(tmp / "claims.mp3", claims_most);
  EXPECT_EQ(upload_lyrics(tmp / "claims.mp3"), id3_lyrics(claims_most));
  testing::write_text(tmp / "head.mp3", "ID3\x03\x00\x00\x7f\x7f\x7f\x7f");
  EXPECT_EQ(upload_lyrics(tmp / "head.mp3"), std::nullopt);
  testing::write_text(tmp / "short.mp3", "ID3");
  EXPECT_EQ(upload_lyrics(tmp / "short.mp3"), std::nullopt);
  // Two tags one after the other, the lyrics in the second: the file is read as far as the
  // bytes are, so both find them.
  const std::string two = tag(3, 0, frame(3, "TIT2", nul + "Title")) + whole;
  testing::write_text(tmp / "two.mp3", two);
  EXPECT_EQ(id3_lyrics(two), "every word");
  EXPECT_EQ(upload_lyrics(tmp / "two.mp3"), "every word");
  // The fuzzer's input: a second tag holding a USLT frame right after the first.
  const std::string found(
      "ID3\x03\x00\x00\x00\x00\x00%\x00\x00\x00\x00in\xff\xff\xff\x01"
      "e\x0aqec\xaf\xaf\xaf\xaf\xaf\x04\xaf\xaf\xaf\xaf\xaf\xaf\xaf\xab\x00\x00\x00\x00\x00"
      "?\x00\x00ID3\x03\x00\x00\x00\x00\x00%USLT\x00\x00\x00\x1b\x00\x00\x01{\"r\xfc\x00ume"
      "Up\x03\x00Id\x04\x00\x00\x00 \"up_\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\x00p_0\", \"seo",
      118);
  testing::write_text(tmp / "found.mp3", found);
  EXPECT_EQ(upload_lyrics(tmp / "found.mp3"), id3_lyrics(found));
}

class Speech : public ::testing::Test {
 protected:
  std::vector<int16_t> speech(const std::vector<std::string>& words, testing::SpokenSong& song) {
    song = testing::make_spoken_song(tmp.path(), tmp / "s.wav", words, 0.0);
    auto pcm = decode_for_speech(Context::background(), tmp / "s.wav");
    EXPECT_TRUE(pcm) << pcm.error().text();
    add_masking_noise(*pcm);
    return *pcm;
  }
  TempDir tmp;
};

TEST_F(Speech, AlignmentPlacesUnknownWordsBetweenTheirNeighbours) {
  testing::SpokenSong song;
  auto pcm = speech({"golden", "zorbleflax", "river", "morning"}, song);
  auto engine = SpeechEngine::create(kModel, false);
  ASSERT_TRUE(engine) << engine.error().text();
  auto t = (*engine)->align(pcm, {"golden", "zorbleflax", "river", "morning"});
  ASSERT_TRUE(t) << t.error().text();
  ASSERT_EQ(t->words.size(), 4u);
  for (size_t i : {0u, 2u, 3u}) {
    EXPECT_NEAR(t->words[i].start, song.starts[i], 0.150) << t->words[i].word;
    EXPECT_FALSE(t->words[i].needs_review) << t->words[i].word;
  }
  const auto& unknown = t->words[1];
  EXPECT_TRUE(unknown.needs_review);
  EXPECT_EQ(unknown.review_reason, "word not placed in the audio");
  EXPECT_LT(unknown.confidence, kReviewConfidence);
  EXPECT_GE(unknown.start, t->words[0].end - 1e-9);
  EXPECT_LE(unknown.end, t->words[2].start + 1e-9);
  EXPECT_EQ(t->text, "golden zorbleflax river morning");

  // A second run on the same engine keeps its time stamps.
  auto again = (*engine)->align(pcm, {"golden", "zorbleflax", "river", "morning"});
  ASSERT_TRUE(again);
  EXPECT_NEAR(again->words[3].start, t->words[3].start, 0.1);

  // Only unknown words: every one is spread over the audio and flagged.
  auto none = (*engine)->align(pcm, {"zorbleflax", "quibbernaut"});
  ASSERT_TRUE(none);
  ASSERT_EQ(none->words.size(), 2u);
  EXPECT_TRUE(none->words[0].needs_review && none->words[1].needs_review);
  EXPECT_LE(none->words[1].end, static_cast<double>(pcm.size()) / kSpeechRate + 1e-9);
  // Open decoding needs the language model this engine did not load.
  EXPECT_FALSE((*engine)->decode_open(pcm));
}

TEST_F(Speech, KnownLyricsStartEveryWordWithItsFirstSoundEvenABreath) {
  // Words that open on a breath (/h/) or a hiss (/s/, /f/) over a music bed: the recogniser
  // hears the vowel, but a word starts where its first sound does.
  const std::vector<std::string> words = {"we", "walk", "through", "hell", "and", "back", "his",
                                          "heart", "is", "hollow", "so", "feel", "the", "heat"};
  auto song = testing::make_spoken_song(tmp.path(), tmp / "h.wav", words, 0.3);
  auto pcm = decode_for_speech(Context::background(), tmp / "h.wav");
  ASSERT_TRUE(pcm) << pcm.error().text();
  // As the service does: the recogniser hears the masked audio, onsets are sought in the song.
  std::vector<int16_t> noisy = *pcm;
  add_masking_noise(noisy);
  auto engine = SpeechEngine::create(kModel, false);
  ASSERT_TRUE(engine) << engine.error().text();
  auto t = (*engine)->align(noisy, words, *pcm);
  ASSERT_TRUE(t) << t.error().text();
  ASSERT_EQ(t->words.size(), words.size());
  std::string errors;
  for (size_t i = 0; i < words.size(); ++i) {
    const double error = t->words[i].start - song.starts[i];
    errors += format("%s %+.0f ms; ", {words[i], error * 1000});
    EXPECT_LE(std::abs(error), 0.150) << words[i];
    EXPECT_GT(t->words[i].end, t->words[i].start) << words[i];
    if (i > 0) {
      EXPECT_GE(t->words[i].start, t->words[i - 1].end - 1e-9) << words[i];
    }
  }
  std::printf("%s\n", errors.c_str());
}

TEST_F(Speech, AlignmentCrossesALongStretchWithoutSinging) {
  // Two short verses with 45 s of accompaniment between them: the pieces in the middle hold
  // no words, and the second verse must still be found where it is sung.
  const std::vector<std::string> verse = {"golden", "river", "morning", "light"};
  testing::SpokenSong song;
  auto sung = speech(verse, song);
  testing::make_bed(tmp / "bed.wav", 45, 0.3);
  auto bed = decode_for_speech(Context::background(), tmp / "bed.wav");
  ASSERT_TRUE(bed) << bed.error().text();
  add_masking_noise(*bed);
  std::vector<int16_t> pcm = sung;
  pcm.insert(pcm.end(), bed->begin(), bed->end());
  const double second = static_cast<double>(pcm.size()) / kSpeechRate;
  pcm.insert(pcm.end(), sung.begin(), sung.end());
  auto lyrics = verse;
  lyrics.insert(lyrics.end(), verse.begin(), verse.end());
  auto engine = SpeechEngine::create(kModel, false);
  ASSERT_TRUE(engine) << engine.error().text();
  auto t = (*engine)->align(pcm, lyrics);
  ASSERT_TRUE(t) << t.error().text();
  ASSERT_EQ(t->words.size(), lyrics.size());
  for (size_t i = 0; i < lyrics.size(); ++i) {
    const double want = song.starts[i % verse.size()] + (i < verse.size() ? 0.0 : second);
    EXPECT_NEAR(t->words[i].start, want, 0.150) << i << " " << lyrics[i];
    EXPECT_FALSE(t->words[i].needs_review) << i << " " << t->words[i].review_reason;
  }
}

TEST_F(Speech, LongSongIsAlignedPieceByPieceToTheEnd) {
  const std::string lyrics =
      "We walk along the river when the morning light is golden, and the city slowly wakes beneath a silver sky.\n"
      "The trains are running early and the windows catch the sun; we carry all our worries down to where the water runs.\n"
      "Hold on to the evening, every open door, I remember dancing on the kitchen floor.\n"
      "Under amber lanterns all the voices fade, only you and I remain inside the song we made.\n";
  std::string text;
  while (text.size() < 1500) text += lyrics;
  const auto words = lyric_words(text);
  auto song = testing::make_long_spoken_song(tmp.path(), tmp / "long.mp3", words, 0.3);
  ASSERT_GT(song.seconds, 150.0);
  auto pcm = decode_for_speech(Context::background(), tmp / "long.mp3");
  ASSERT_TRUE(pcm) << pcm.error().text();
  add_masking_noise(*pcm);
  auto engine = SpeechEngine::create(kModel, false);
  ASSERT_TRUE(engine) << engine.error().text();
  // The lyrics run on past the recording, as a trimmed song's do: the words sung are still
  // placed, and the rest are flagged rather than forced into the last seconds.
  auto lyrics_words = words;
  for (const char* w : {"and", "the", "night", "goes", "on", "without", "us", "now"}) lyrics_words.push_back(w);
  auto t = (*engine)->align(*pcm, lyrics_words);
  ASSERT_TRUE(t) << t.error().text();
  ASSERT_EQ(t->words.size(), lyrics_words.size());
  for (size_t i = words.size(); i < lyrics_words.size(); ++i) {
    EXPECT_EQ(t->words[i].review_reason, "word not placed in the audio") << i;
  }
  // Nearly every word placed with confidence and near its true start; none lost by seconds,
  // as words are once a piece's search loses its way.
  size_t confident = 0, close = 0;
  double last = -1;
  for (size_t i = 0; i < words.size(); ++i) {
    const auto& w = t->words[i];
    const double error = std::abs(w.start - song.starts[i]);
    confident += w.needs_review ? 0 : 1;
    close += error <= 0.150 ? 1 : 0;
    EXPECT_LT(error, 1.0) << "word " << i << " " << w.word << " " << w.review_reason;
    EXPECT_GE(w.start, last) << i;
    last = w.start;
  }
  std::printf("%zu words over %.0f s: %zu confident, %zu within 150 ms\n", words.size(), song.seconds, confident, close);
  EXPECT_GE(confident, words.size() * 95 / 100);
  EXPECT_GE(close, words.size() * 95 / 100);
}

TEST_F(Speech, OpenDecodingGivesOrderedTimedWordsWithConfidence) {
  testing::SpokenSong song;
  auto pcm = speech({"hello", "world", "this", "is", "a", "test"}, song);
  // Longer than one decoding piece, so the cut between pieces is exercised too.
  std::vector<int16_t> longer;
  for (int i = 0; i < 6; ++i) longer.insert(longer.end(), pcm.begin(), pcm.end());
  auto engine = SpeechEngine::create(kModel, true);
  ASSERT_TRUE(engine) << engine.error().text();
  auto t = (*engine)->decode_open(longer);
  ASSERT_TRUE(t) << t.error().text();
  ASSERT_GE(t->words.size(), 6u);
  double last = -1;
  for (const auto& w : t->words) {
    EXPECT_GE(w.start, last - 1e-9) << w.word;
    EXPECT_GT(w.end, w.start) << w.word;
    EXPECT_LE(w.end, static_cast<double>(longer.size()) / kSpeechRate + 0.02);
    EXPECT_TRUE(w.confidence >= 0 && w.confidence <= 1);
    EXPECT_EQ(w.needs_review, w.confidence < kReviewConfidence);
    last = w.start;
  }
  EXPECT_FALSE(t->text.empty());
}

}  // namespace
}  // namespace tessaro::localcloud
