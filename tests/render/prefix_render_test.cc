// The render that follows the decode: what it encodes before the analysis is known must be,
// sample for sample, what the whole-song render makes there, and the full plan must take over
// at its end without a seam.
#include "render/prefix_render.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <future>
#include <iterator>

#include "render/decode.h"
#include "render/level_trace.h"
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
      {"a mute across the point does not move it", {{1.5, 2.5, "mute"}, {2.0, 2.2, "beep"}}, true, 1.9},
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
  testing::make_music(dir / "song.wav", 12);
  auto song = decode_audio(Context::background(), kFfmpeg, dir / "song.wav", false, dir.path());
  ASSERT_TRUE(song);
  const int64_t total = song->samples->frames();
  std::vector<float> source(static_cast<size_t>(2 * total));
  ASSERT_TRUE(song->samples->read(0, static_cast<size_t>(total), source.data()));
  const effects::SourceLevels scratch_levels{-18, -4};

  struct Case {
    const char* name;
    std::vector<ReducedWord> words;
    bool trace;  // follow the levels (else only what needs no analysis is rendered early)
    double settled_until;  // seconds the prefix reaches; < 0: the whole song
  };
  const std::vector<Case> cases = {
      // Without a trace the first level-matched word stops it, moved back over the lowpass.
      {"effects after the point",
       {{0.5, 0.9, "lowpass"}, {1.2, 1.5, "reverse"}, {1.9, 2.0, "mute"}, {2.2, 2.8, "lowpass"}, {2.6, 2.9, "beep"},
        {3.5, 3.8, "white_noise"}, {4.2, 4.5, "reverse"}},
       false, 2.1},
      {"nothing needs the analysis", {{0.5, 0.9, "lowpass"}, {2.0, 2.5, "reverse"}, {5.5, 5.9, "mute"}}, false, -1},
      // With the trace, effects with clean music near them settle; the repeat word (tempo
      // and length of the whole song) stops it, moved back over a straddling lowpass.
      {"level-matched effects settle as the levels arrive",
       {{0.5, 0.9, "lowpass"}, {1.5, 1.8, "beep"}, {3.0, 3.4, "white_noise"}, {4.0, 4.3, "scratch"},
        {6.3, 6.9, "lowpass"}, {6.8, 7.0, "repeat"}, {9.0, 9.3, "beep"}},
       true, 6.2},
      // Words packed so close that their neighbourhoods are too edited need the whole song.
      {"a word that needs the whole song's clean level",
       {{2.0, 2.3, "beep"}, {2.4, 2.6, "mute"}, {2.7, 3.0, "mute"}, {3.1, 3.4, "mute"}, {1.6, 1.9, "mute"},
        {1.2, 1.5, "mute"}, {0.8, 1.1, "mute"}, {3.5, 3.8, "mute"}, {3.9, 4.2, "mute"}, {0.4, 0.7, "mute"},
        {4.3, 4.6, "mute"}, {0.0, 0.3, "mute"}, {8.0, 8.3, "beep"}},
       true, 1.9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The final plan, as the render makes it from the whole song's analysis.
    AnalysisFolder folder;
    std::string analysis_bytes;
    folder.fold(source.data(), static_cast<size_t>(total), analysis_bytes);
    folder.flush(analysis_bytes);
    size_t taken = 0;
    effects::PcmReader reader = [&](char* buf, size_t n) -> Result<size_t> {
      const size_t k = std::min(n, analysis_bytes.size() - taken);
      std::memcpy(buf, analysis_bytes.data() + taken, k);
      taken += k;
      return k;
    };
    auto profile = effects::read_level_profile(reader, effects::kAnalysisSampleRate, effects::kAnalysisBlockSeconds);
    ASSERT_TRUE(profile);
    EditLayout full;
    full.words = c.words;
    full.gains = effects::plan_effect_gains(c.words, *profile, scratch_levels);
    full.sound = std::make_shared<const std::vector<float>>(std::vector<float>(2000, 0.25f));
    full.sound_volume = 0.8;
    const std::vector<float> expected = render_from(*song->samples, full, 0);
    ASSERT_EQ(expected.size(), source.size());

    // The song and its levels arrive piece by piece while the prefix renders into a process
    // that keeps what it receives.
    auto made = SampleFile::create(dir.path());
    ASSERT_TRUE(made);
    std::shared_ptr<SampleFile> growing = std::move(*made);
    LevelTrace trace;
    const fs::path kept = dir / "prefix.f32";
    auto sink = FfmpegChild::start(Context::background(), "/bin/sh", {"-c", "cat > '" + kept.string() + "'"}, true);
    ASSERT_TRUE(sink);
    const bool needs_analysis = c.trace || c.settled_until >= 0;
    EditLayout early;  // the sound comes with its levels
    early.words = c.words;
    early.sound_volume = full.sound_volume;
    std::optional<PrefixRender> prefix;
    std::promise<std::optional<DecodedSound>> measured;
    measured.set_value(DecodedSound{full.sound, scratch_levels});
    prefix.emplace(Context::background(), **sink, growing, early, needs_analysis, c.trace ? &trace : nullptr,
                   measured.get_future().share(), kBlockFrames);
    AnalysisFolder live;
    for (int64_t at = 0; at < total; at += 3001) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(3001, total - at));
      ASSERT_TRUE(growing->append(source.data() + 2 * at, n));
      std::string folded;
      live.fold(source.data() + 2 * at, n, folded);
      trace.channels_differ();  // the test song's channels differ from the first frame
      trace.add(folded.data(), folded.size());
    }
    ASSERT_TRUE(growing->finish_writing());
    trace.end();
    const auto outcome = prefix->join();
    prefix.reset();
    EXPECT_FALSE(outcome.fatal);
    EXPECT_FALSE(outcome.encoder_gone);
    EXPECT_EQ(outcome.delivered, c.settled_until < 0 ? total : to_frames(c.settled_until));
    EXPECT_FALSE((*sink)->finish().error);

    std::ifstream in(kept, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> streamed(bytes.size() / sizeof(float));
    if (!streamed.empty()) std::memcpy(streamed.data(), bytes.data(), streamed.size() * sizeof(float));
    ASSERT_EQ(streamed.size(), static_cast<size_t>(2 * outcome.delivered));
    const std::vector<float> rest = render_from(*growing, full, outcome.delivered);
    streamed.insert(streamed.end(), rest.begin(), rest.end());

    ASSERT_EQ(streamed.size(), expected.size());
    size_t first_diff = 0;
    while (first_diff < expected.size() && streamed[first_diff] == expected[first_diff]) ++first_diff;
    EXPECT_EQ(first_diff, expected.size()) << "the streamed render differs from the whole-song render at frame "
                                           << first_diff / 2 << ", streamed until " << outcome.delivered;
    // Not vacuous: the early lowpass or mute is in the part rendered while decoding.
    const size_t edited = static_cast<size_t>(2 * to_frames(c.trace && c.settled_until < 2 ? 0.2 : 0.7));
    EXPECT_NE(expected[edited], source[edited]);
  }
}

}  // namespace
}  // namespace tessaro::render
