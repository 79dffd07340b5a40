// The render that follows the decode: what it encodes before the analysis is known must be,
// sample for sample, what the whole-song render makes there, and the full plan must take over
// at its end without a seam.
#include "render/prefix_render.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "render/decode.h"
#include "render/render_edit.h"
#include "support/test_support.h"

namespace tessaro::render {
namespace {

namespace fs = std::filesystem;
using effects::ReducedWord;

const FfmpegTool kFfmpeg{"/usr/bin/ffmpeg", nullptr};

std::vector<float> render_from(const SongSource& song, const EditLayout& layout, int64_t from) {
  Timeline t(song);
  lay_out_edits(t, song, layout);
  std::vector<float> out;
  std::vector<float> block(2 * kBlockFrames);
  for (int64_t at = from; at < song.frames();) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(kBlockFrames, song.frames() - at));
    EXPECT_TRUE(t.render(at, n, block.data()));
    out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(2 * n));
    at += static_cast<int64_t>(n);
  }
  return out;
}

TEST(AnalysisFreeFrames, StopsAtTheFirstEditThatNeedsTheAnalysis) {
  struct Case {
    const char* name;
    std::vector<ReducedWord> words;
    bool needs_analysis;
    double until;  // seconds; < 0: the whole song
  };
  const std::vector<Case> cases = {
      {"no analysis needed", {{1.0, 1.2, "lowpass"}, {2.0, 2.2, "mute"}}, false, -1},
      {"first beep", {{1.0, 1.2, "lowpass"}, {3.0, 3.2, "beep"}, {2.0, 2.5, "repeat"}}, true, 1.9},
      {"a lowpass over the point starts before it", {{2.0, 2.6, "lowpass"}, {2.5, 2.7, "white_noise"}}, true, 1.9},
      {"overlaps chain back", {{1.0, 1.8, "reverse"}, {1.9, 2.6, "lowpass"}, {2.5, 2.7, "scratch"}}, true, 0.75},
      {"an effect at the start", {{0.0, 0.3, "beep"}}, true, 0},
  };
  for (const auto& c : cases) {
    const int64_t got = analysis_free_frames(c.words, c.needs_analysis);
    if (c.until < 0)
      EXPECT_EQ(got, INT64_MAX) << c.name;
    else
      EXPECT_EQ(got, to_frames(c.until)) << c.name;
  }
}

TEST(PrefixRender, FollowsTheDecodeAndMatchesTheWholeSongRender) {
  testing::TempDir dir;
  testing::make_music(dir / "song.wav", 6);
  auto song = decode_audio(Context::background(), kFfmpeg, dir / "song.wav", false, dir.path());
  ASSERT_TRUE(song);
  const int64_t total = song->samples->frames();
  std::vector<float> source(static_cast<size_t>(2 * total));
  ASSERT_TRUE(song->samples->read(0, static_cast<size_t>(total), source.data()));

  struct Case {
    const char* name;
    std::vector<ReducedWord> words;
    std::vector<double> gains;
  };
  const std::vector<Case> cases = {
      {"effects after the point",
       {{0.5, 0.9, "lowpass"}, {1.2, 1.5, "reverse"}, {1.9, 2.0, "mute"}, {2.2, 2.8, "lowpass"}, {2.6, 2.9, "beep"},
        {3.5, 3.8, "white_noise"}, {4.2, 4.5, "reverse"}},
       {0, 0, 0, 0, 0.31, 0.22, 0}},
      {"nothing needs the analysis", {{0.5, 0.9, "lowpass"}, {2.0, 2.5, "reverse"}, {5.5, 5.9, "mute"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EditLayout full;
    full.words = c.words;
    full.gains = c.gains;
    const std::vector<float> expected = render_from(*song->samples, full, 0);
    ASSERT_EQ(expected.size(), source.size());

    // The song arrives piece by piece while the prefix is rendered into a process that keeps it.
    auto made = SampleFile::create(dir.path());
    ASSERT_TRUE(made);
    std::shared_ptr<SampleFile> growing = std::move(*made);
    const fs::path kept = dir / "prefix.f32";
    auto sink = FfmpegChild::start(Context::background(), "/bin/sh", {"-c", "cat > '" + kept.string() + "'"}, true);
    ASSERT_TRUE(sink);
    const bool needs_analysis = !c.gains.empty();
    const int64_t until = analysis_free_frames(c.words, needs_analysis);
    EditLayout early;
    early.words = c.words;
    std::optional<PrefixRender> prefix;
    prefix.emplace(Context::background(), **sink, growing, early, until, kBlockFrames);
    for (int64_t at = 0; at < total; at += 3001)
      ASSERT_TRUE(growing->append(source.data() + 2 * at, static_cast<size_t>(std::min<int64_t>(3001, total - at))));
    ASSERT_TRUE(growing->finish_writing());
    const auto outcome = prefix->join();
    prefix.reset();
    EXPECT_FALSE(outcome.fatal);
    EXPECT_FALSE(outcome.encoder_gone);
    EXPECT_EQ(outcome.delivered, std::min(until, total));
    EXPECT_FALSE((*sink)->finish().error);

    std::ifstream in(kept, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> streamed(bytes.size() / sizeof(float));
    std::memcpy(streamed.data(), bytes.data(), streamed.size() * sizeof(float));
    ASSERT_EQ(streamed.size(), static_cast<size_t>(2 * outcome.delivered));
    const std::vector<float> rest = render_from(*growing, full, outcome.delivered);
    streamed.insert(streamed.end(), rest.begin(), rest.end());

    ASSERT_EQ(streamed.size(), expected.size());
    size_t first_diff = 0;
    while (first_diff < expected.size() && streamed[first_diff] == expected[first_diff]) ++first_diff;
    EXPECT_EQ(first_diff, expected.size()) << "first difference at frame " << first_diff / 2 << " of " << total
                                           << ", streamed until " << outcome.delivered;
    EXPECT_EQ(std::memcmp(streamed.data(), expected.data(), expected.size() * sizeof(float)), 0)
        << "the streamed render differs from the whole-song render";
    // Not vacuous: the early lowpass is in the part rendered while decoding.
    const size_t in_lowpass = static_cast<size_t>(2 * to_frames(0.7));
    EXPECT_NE(expected[in_lowpass], source[in_lowpass]);
  }
}

}  // namespace
}  // namespace tessaro::render
