// Which piece serves which word, and the sample numbers of the splices.
#include "render/instrumental_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaro::render {
namespace {

using effects::ReducedWord;

struct Planned {
  InstrumentalPlan plan;
  std::vector<std::string> warnings;
  std::vector<PieceSpan> spans;
  std::vector<InstrumentalRun> runs;
};

Planned plan(const std::vector<ReducedWord>& words, const std::vector<InstrumentalPiece>& pieces,
             std::vector<int64_t> frames) {
  Planned p;
  p.plan = plan_instrumental_frames(words, pieces, [&](size_t i) { return frames[i]; },
                                    [&](std::string_view l) { p.warnings.emplace_back(l); });
  p.spans = instrumental_spans(p.plan.decoded);
  p.runs = instrumental_runs(p.spans, p.plan.decoded);
  return p;
}

const InstrumentalPiece kPiece{"a.wav", 9.0, 12.0, 9.5, 11.0};

TEST(InstrumentalPlan, WorkedWindowInSamples) {
  auto p = plan({{10.0, 10.4, "instrumental"}}, {kPiece}, {68355});
  ASSERT_EQ(p.plan.fallback_words, 0);
  ASSERT_TRUE(p.plan.other_words.empty());
  ASSERT_EQ(p.spans.size(), 1u);
  EXPECT_EQ(p.spans[0].start, 429975);
  EXPECT_EQ(p.spans[0].end, 465255);
  EXPECT_EQ(p.spans[0].fade_in, 1323);
  EXPECT_EQ(p.spans[0].fade_out, 1323);
  ASSERT_EQ(p.runs.size(), 1u);
  EXPECT_EQ(p.runs[0].envelope.fade_in, 1323);

  // One frame short of 465 255 - 396 900: the word is muted, with the warning.
  auto short_piece = plan({{10.0, 10.4, "instrumental"}}, {kPiece}, {68354});
  EXPECT_EQ(short_piece.plan.fallback_words, 1);
  ASSERT_EQ(short_piece.warnings.size(), 1u);
  EXPECT_EQ(short_piece.warnings[0],
            "warning: instrumental piece \"a.wav\" is too short: need 68355 samples, decoded 68354");
  ASSERT_EQ(short_piece.plan.other_words.size(), 1u);
  EXPECT_EQ(short_piece.plan.other_words[0].action, "mute");
}

TEST(InstrumentalPlan, LeadInIsCutAtTheCoreStart) {
  struct Case {
    double word_start;
    int64_t fade_in;
  } cases[] = {{9.51, 441}, {9.5, 0}};
  for (const auto& c : cases) {
    auto p = plan({{c.word_start, 9.8, "instrumental"}}, {kPiece}, {200000});
    ASSERT_EQ(p.spans.size(), 1u);
    EXPECT_EQ(p.spans[0].start, 418950) << c.word_start;  // 9.5 s
    EXPECT_EQ(p.spans[0].fade_in, c.fade_in) << c.word_start;
    EXPECT_EQ(p.runs[0].envelope.weight(418950), c.fade_in ? 0.0 : 1.0);
  }
}

TEST(InstrumentalPlan, OverlappingWindowsOfOnePieceMerge) {
  // Windows 9.75-10.55 and 10.35-10.65 (tail cut at the core end 10.65).
  InstrumentalPiece piece{"a.wav", 9.0, 12.0, 9.5, 10.65};
  auto p = plan({{10.0, 10.4, "instrumental"}, {10.6, 10.64, "instrumental"}}, {piece}, {200000});
  ASSERT_EQ(p.spans.size(), 1u);
  EXPECT_EQ(p.spans[0].start, 429975);
  EXPECT_EQ(p.spans[0].end, 469665);
  EXPECT_EQ(p.spans[0].fade_in, 1323);  // the earlier window's
  EXPECT_EQ(p.spans[0].fade_out, 441);  // the later window's
  EXPECT_EQ(p.plan.decoded[0].windows.size(), 2u);
}

TEST(InstrumentalPlan, OverlappingPiecesFormOneRun) {
  InstrumentalPiece a{"a.wav", 9.0, 12.0, 9.5, 11.0}, b{"b.wav", 10.0, 13.0, 10.3, 12.0};
  auto p = plan({{10.0, 10.4, "instrumental"}, {10.6, 11.2, "instrumental"}}, {a, b}, {200000, 200000});
  ASSERT_EQ(p.spans.size(), 2u);
  EXPECT_EQ(p.spans[0].piece, 0u);
  EXPECT_EQ(p.spans[1].piece, 1u);
  EXPECT_EQ(p.spans[1].start, p.spans[0].end) << "the later piece starts where the earlier ends";
  EXPECT_EQ(p.spans[1].end, 500535);
  ASSERT_EQ(p.runs.size(), 1u);
  const SampleEnvelope& e = p.runs[0].envelope;
  EXPECT_EQ(e.start, 429975);
  EXPECT_EQ(e.end, 500535);
  EXPECT_EQ(e.weight(p.spans[0].end - 1), 1.0) << "no dip at the join";
  EXPECT_EQ(e.weight(p.spans[0].end), 1.0);
}

TEST(InstrumentalPlan, RunFadesAreKeptOffEveryWord) {
  // Piece a's window for 10.00-10.40 s starts the run at 9.75 s with a 30 ms fade-in; piece b
  // (listed first, its core starting 5 ms later) serves a word at 9.76 s, inside that fade,
  // so the run is at full weight from that word on. The same at the far end: piece c serves a
  // word that ends at 10.54 s, inside the run's fade-out to 10.55 s.
  InstrumentalPiece a{"a.wav", 9.0, 12.0, 9.5, 11.0}, b{"b.wav", 9.0, 12.0, 9.755, 9.95},
      c{"c.wav", 9.0, 12.0, 10.42, 10.545};
  auto p = plan({{10.0, 10.4, "instrumental"}, {9.76, 9.9, "instrumental"}, {10.45, 10.54, "instrumental"}},
                {b, c, a}, {200000, 200000, 200000});
  EXPECT_EQ(p.plan.fallback_words, 0);
  ASSERT_EQ(p.runs.size(), 1u);
  const SampleEnvelope& e = p.runs[0].envelope;
  EXPECT_EQ(e.start, 429975);
  EXPECT_EQ(e.end, 465255);
  EXPECT_EQ(e.fade_in, 441) << "from the run's start to the word at 9.76 s";
  EXPECT_EQ(e.fade_out, 441) << "from the word's end at 10.54 s to the run's end";
  EXPECT_EQ(e.weight(430416), 1.0);
  EXPECT_EQ(e.weight(464814 - 1), 1.0);
}

TEST(InstrumentalPlan, WordNoPieceServesIsMutedOnce) {
  // The first piece fails to decode, the second does not cover the word.
  InstrumentalPiece a{"a.wav", 9.0, 12.0, 9.5, 11.0}, b{"b.wav", 20.0, 22.0, 20.0, 22.0};
  auto p = plan({{10.0, 10.4, "instrumental"}, {10.5, 10.6, "beep"}, {10.7, 10.8, "instrumental"}}, {a, b},
                {-1, 200000});
  EXPECT_EQ(p.plan.fallback_words, 2);
  EXPECT_EQ(p.plan.fallback_at, (std::vector<size_t>{0, 2})) << "where the muted words are in the list";
  ASSERT_EQ(p.plan.other_words.size(), 3u);
  EXPECT_EQ(p.plan.other_words[0].action, "mute");
  EXPECT_EQ(p.plan.other_words[1].action, "beep");
  EXPECT_EQ(p.plan.other_words[2].action, "mute");
  ASSERT_EQ(p.warnings.size(), 1u) << "a failed piece is tried once per render";
  EXPECT_EQ(p.warnings[0], "warning: instrumental piece \"a.wav\": decode WAV: exit status 1");
  EXPECT_TRUE(p.spans.empty());
}

TEST(InstrumentalPlan, EnvelopeWeights) {
  SampleEnvelope e{100, 200, 10, 20};
  EXPECT_EQ(e.weight(99), 0.0);
  EXPECT_EQ(e.weight(100), 0.0);
  EXPECT_DOUBLE_EQ(e.weight(105), 0.5);
  EXPECT_EQ(e.weight(150), 1.0);
  EXPECT_DOUBLE_EQ(e.weight(190), 0.5);
  EXPECT_EQ(e.weight(200), 0.0);
  SampleEnvelope hard{100, 200, 0, 0};
  EXPECT_EQ(hard.weight(99), 0.0);
  EXPECT_EQ(hard.weight(100), 1.0);
  EXPECT_EQ(hard.weight(199), 1.0);
  EXPECT_EQ(hard.weight(200), 0.0);
}

}  // namespace
}  // namespace tessaro::render
