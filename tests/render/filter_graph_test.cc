/*
 * Pins the text of the FFmpeg graph that mutes listed words in a song and mixes replacement sounds
 * over them, comparing whole graphs or fragments with expected strings. For a list with words, the
 * source [0:a] becomes [main], a volume expression silences the windows to give [muted],
 * replacements are cut, faded and delayed into place, and a closing mix or anull yields [out]. The
 * editor and core forms share this path but differ in label numbering, in how they reach the
 * scratch input and in some endings. Expected times come from widening a word by 0.1 s on both
 * sides, or 0.25 s for reverse.
 */
#include "render/filter_graph.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace tessaro::render {
namespace {

using effects::CoreWord;
using effects::ReducedWord;
using effects::RepeatPlan;
using effects::Word;

// Leaves the form at its default, which is the editor's, and returns only the text. The log
// callback turns each string_view into an owned string, so the entries can be checked after the
// builder has returned.
std::string editor_graph(const std::vector<ReducedWord>& words, bool scratch = false,
                         const std::vector<double>& gains = {}, const RepeatPlan& plan = {},
                         std::vector<std::string>* log = nullptr) {
  GraphOptions o;
  o.scratch_in_use = scratch;
  if (log) o.log = [log](std::string_view l) { log->emplace_back(l); };
  return build_filter_graph(words, gains, plan, o).text;
}

// Passes no gains, so sounds in graphs built here keep their built-in level, such as 0.9 for a
// beep. It returns the whole FilterGraph because the core tests also read scratch_used.
FilterGraph core_graph(const std::vector<ReducedWord>& words, bool normalize = true,
                       const std::vector<effects::Window>& extra = {}, const RepeatPlan& plan = {}) {
  GraphOptions o;
  o.form = GraphForm::Core;
  o.amix_has_normalize = normalize;
  o.extra_protected = extra;
  return build_filter_graph(words, {}, plan, o);
}

TEST(FilterGraph, BeepExampleExactly) {
  std::vector<Word> words{{"damn", 12.34, 12.80, 0.9, "beep", false, ""}};
  // The window runs from 12.34 - 0.1 = 12.24 to 12.80 + 0.1 = 12.90. That gives a 0.660 s tone, a
  // 12240 ms delay for both channels and a fade-out starting at 0.660 - 0.010 = 0.650. With
  // normalize=0 amix adds its inputs unscaled, so the music keeps its level.
  EXPECT_EQ(build_editor_filter_graph(words, false, {}, {}, nullptr),
            "[0:a]asetpts=PTS-STARTPTS[main];"
            "[main]volume='if(between(t,12.240000,12.900000),0,1)':eval=frame[muted];"
            "sine=f=800:d=0.660[b0];"
            "[b0]volume=0.9,afade=t=in:d=0.010,afade=t=out:st=0.650:d=0.010,adelay=12240|12240[e0];"
            "[e0]amix=inputs=1:duration=longest:normalize=0[effects];"
            "[muted][effects]amix=inputs=2:duration=first:normalize=0[out]");
  // The core builder makes the same graph for this word.
  EXPECT_EQ(build_filter_string({effects::to_core(words[0])}, nullptr).text,
            build_editor_filter_graph(words, false, {}, {}, nullptr));
}

TEST(FilterGraph, EmptyListAndOnlyMutes) {
  // An empty list takes a shorter path with no [main] or [muted] stage, only a format conversion
  // straight to [out].
  EXPECT_EQ(editor_graph({}), "[0:a]aformat=sample_fmts=s16:sample_rates=44100[out]");
  EXPECT_EQ(core_graph({}).text, "[0:a]aformat=sample_fmts=s16:sample_rates=44100[out]");
  const std::string mutes =
      "[0:a]asetpts=PTS-STARTPTS[main];"
      "[main]volume='if(between(t,0.900000,1.600000)+between(t,2.900000,3.200000),0,1)':eval=frame[muted];"
      "[muted]anull[out]";
  // The empty action still mutes its word, while 5 to 5 has no length and is dropped before
  // widening, so no window from 4.9 to 5.1 appears and no beep is made.
  std::vector<ReducedWord> words{{1, 1.5, "mute"}, {3, 3.1, ""}, {5, 5, "beep"}};
  EXPECT_EQ(editor_graph(words), mutes);
  EXPECT_EQ(core_graph(words).text, mutes);
  // Words that all fail their window leave the source untouched apart from the chain.
  EXPECT_EQ(editor_graph({{2, 1, "beep"}}),
            "[0:a]asetpts=PTS-STARTPTS[main];[main]anull[muted];[muted]anull[out]");
}

TEST(FilterGraph, GainStageAndLabelNumberingInBothForms) {
  std::vector<ReducedWord> words{{1, 1.5, "mute"}, {3, 3.5, "beep"}, {6, 6.6, "white_noise"}};
  // The editor labels streams by word index, so the mute at index 0 uses up a number and the beep
  // becomes b1 and e1. Its gain of 0.5 replaces the default 0.9 and brings in the pan to stereo;
  // the noise has gain 0 and gets no volume filter.
  auto editor = editor_graph(words, false, {0, 0.5, 0});
  EXPECT_NE(editor.find(";sine=f=800:d=0.700[b1];[b1]pan=stereo|c0=c0|c1=c0,volume=0.5000,afade=t=in:d=0.010,"
                        "afade=t=out:st=0.690:d=0.010,adelay=2900|2900[e1];"),
            std::string::npos)
      << editor;
  EXPECT_NE(editor.find(";anoisesrc=d=0.800:c=white:r=44100:a=0.3[n2];[n2]afade=t=in:d=0.010,"
                        "afade=t=out:st=0.790:d=0.010,adelay=5900|5900[e2];"
                        "[e1][e2]amix=inputs=2:duration=longest:normalize=0[effects];"),
            std::string::npos)
      << editor;
  // The core form counts only words that produce a stream, so the same beep and noise become 0 and
  // 1 here.
  auto core = core_graph(words).text;
  EXPECT_NE(core.find(";sine=f=800:d=0.700[b0];[b0]volume=0.9,"), std::string::npos) << core;
  EXPECT_NE(core.find(";anoisesrc=d=0.800:c=white:r=44100:a=0.3[n1];[n1]afade"), std::string::npos) << core;
  EXPECT_NE(core.find("[e0][e1]amix=inputs=2"), std::string::npos) << core;
}

TEST(FilterGraph, GainAndFadeFilterCases) {
  const std::string f = "afade=t=in:d=0.010,afade=t=out:st=0.650:d=0.010";
  // A positive gain overrides the default volume and is printed with four decimals. The flag adds
  // the pan that copies channel 0 to both sides, but only together with such a gain, as the third
  // case shows.
  EXPECT_EQ(gain_and_fade_filter("0.9", true, 0.5, 0.66), "pan=stereo|c0=c0|c1=c0,volume=0.5000," + f);
  EXPECT_EQ(gain_and_fade_filter("0.9", false, 1.23456, 0.66), "volume=1.2346," + f);
  EXPECT_EQ(gain_and_fade_filter("0.9", true, 0, 0.66), "volume=0.9," + f);
  // With no default volume and a gain of zero or less, only the fades remain.
  EXPECT_EQ(gain_and_fade_filter("", true, 0, 0.66), f);
  EXPECT_EQ(gain_and_fade_filter("", true, -1, 0.66), f);
  // A fade is capped at half the clip so that the two never overlap: 0.012 / 2 = 0.006 replaces
  // the usual 0.010, and the fade-out starts where the fade-in ends.
  EXPECT_EQ(gain_and_fade_filter("", false, 0, 0.012), "afade=t=in:d=0.006,afade=t=out:st=0.006:d=0.006");
}

TEST(FilterGraph, LowpassAndReverseCutTheSourceAtTheWindow) {
  // Both effects read [0:a] rather than [muted], since the muted stream is silent in exactly the
  // window they need. apad followed by atrim fixes the clip's length even if the source ends
  // early.
  auto g = editor_graph({{2.0, 2.5, "lowpass"}, {5.0, 5.5, "reverse"}});
  EXPECT_NE(g.find(";[0:a]atrim=1.900:2.600,asetpts=PTS-STARTPTS,lowpass=f=200:p=2,lowpass=f=200:p=2,"
                   "afade=t=in:d=0.010,afade=t=out:st=0.690:d=0.010,apad,atrim=duration=0.700,"
                   "adelay=1900|1900[e0];"),
            std::string::npos)
      << g;
  // Reverse widens 5.0-5.5 by 0.25 s to 4.75-5.75 and uses 0.015 s fades, so the fade-out starts
  // at 1.000 - 0.015 = 0.985. The fades follow areverse and therefore shape the ends as they are
  // heard.
  EXPECT_NE(g.find(";[0:a]atrim=4.750:5.750,asetpts=PTS-STARTPTS,acrusher=bits=6:mix=1,highpass=f=250,"
                   "lowpass=f=4500,areverse,afade=t=in:d=0.015,afade=t=out:st=0.985:d=0.015,apad,"
                   "atrim=duration=1.000,adelay=4750|4750[e1];"),
            std::string::npos)
      << g;
  EXPECT_NE(g.find("[muted][effects]amix=inputs=2:duration=first:normalize=0[out]"), std::string::npos);
}

TEST(FilterGraph, DelayIsTruncatedToWholeMilliseconds) {
  // The window starts at 0.1999 - 0.1 = 0.0999 s, or 99.9 ms, which rounding would have turned
  // into 100.
  auto g = editor_graph({{0.1999, 0.4, "beep"}});
  EXPECT_NE(g.find("adelay=99|99[e0]"), std::string::npos) << g;
}

TEST(FilterGraph, ScratchOnceAndManyInBothForms) {
  std::vector<ReducedWord> one{{2, 2.5, "scratch"}};
  auto e1 = editor_graph(one, true);
  EXPECT_EQ(e1,
            "[0:a]asetpts=PTS-STARTPTS[main];[1:a]asetpts=PTS-STARTPTS[scratch];"
            "[main]volume='if(between(t,1.900000,2.600000),0,1)':eval=frame[muted];"
            "[scratch]atrim=0:0.700,asetpts=PTS-STARTPTS,afade=t=in:d=0.010,afade=t=out:st=0.690:d=0.010,"
            "adelay=1900|1900[scr0];"
            "[scr0]amix=inputs=1:duration=longest:normalize=0[effects];"
            "[muted][effects]amix=inputs=2:duration=first:normalize=0[out]");
  // The core form reads [1:a] directly for a single scratch, without the editor's intermediate
  // label, and reports that use in scratch_used although the helper never sets scratch_in_use.
  auto c1 = core_graph(one);
  EXPECT_TRUE(c1.scratch_used);
  EXPECT_NE(c1.text.find(";[1:a]atrim=0:0.700,asetpts=PTS-STARTPTS,afade"), std::string::npos) << c1.text;
  EXPECT_NE(c1.text.find("adelay=1900|1900[e0]"), std::string::npos);

  std::vector<ReducedWord> three{{2, 2.5, "scratch"}, {4, 4.5, "beep"}, {6, 6.5, "scratch"}, {8, 8.2, "scratch"}};
  // The list holds four words, three of them scratches, so the input is split three ways. Split
  // outputs are numbered by scratch use and results by word index, hence sc1 feeds scr2. The 0.7
  // gain reaches only the first word.
  auto e3 = editor_graph(three, true, {0.7, 0, 0, 0});
  // rfind with position 0 matches only at the start, so this also fixes the place of the split,
  // ahead of the mute stage.
  EXPECT_EQ(e3.rfind("[0:a]asetpts=PTS-STARTPTS[main];[1:a]asplit=3[sc0][sc1][sc2];[main]volume=", 0), 0u) << e3;
  EXPECT_NE(e3.find(";[sc0]atrim=0:0.700,asetpts=PTS-STARTPTS,volume=0.7000,afade"), std::string::npos) << e3;
  EXPECT_NE(e3.find(";[sc1]atrim=0:0.700,asetpts=PTS-STARTPTS,afade=t=in:d=0.010,afade=t=out:st=0.690:d=0.010,"
                    "adelay=5900|5900[scr2];"),
            std::string::npos)
      << e3;
  EXPECT_NE(e3.find(";[sc2]atrim=0:0.400,"), std::string::npos);
  EXPECT_NE(e3.find("[scr0][e1][scr2][scr3]amix=inputs=4"), std::string::npos) << e3;

  // Here the split comes after the mute stage, and scratches and beeps share one run of e labels.
  auto c3 = core_graph(three);
  EXPECT_NE(c3.text.find("eval=frame[muted];[1:a]asplit=3[s0][s1][s2];"), std::string::npos) << c3.text;
  EXPECT_NE(c3.text.find(";[s1]atrim=0:0.700,asetpts=PTS-STARTPTS,afade=t=in:d=0.010,afade=t=out:st=0.690:d=0.010,"
                         "adelay=5900|5900[e2];"),
            std::string::npos)
      << c3.text;
  EXPECT_NE(c3.text.find("[e0][e1][e2][e3]amix=inputs=4"), std::string::npos);

  // The editor without a second input cannot play scratch: the word is only muted.
  auto no_input = editor_graph(one, false);
  EXPECT_EQ(no_input.find("[1:a]"), std::string::npos) << no_input;
  EXPECT_NE(no_input.find("[muted]anull[out]"), std::string::npos);
  EXPECT_FALSE(core_graph({{1, 2, "beep"}}).scratch_used);
}

TEST(FilterGraph, RepeatWithBarAlignedDonorAndWithout) {
  std::vector<std::string> log;
  // At 128 BPM a four-beat bar lasts 4 * 60 / 128 = 1.875 s, so the donor for 30.0-30.6 is
  // 28.125-28.725. It is taken from a split of [muted], because an FFmpeg link label can feed only
  // one filter.
  auto plan = effects::new_repeat_plan(std::nullopt, 128, 60);
  auto g = editor_graph({{30.1, 30.5, "repeat"}}, false, {}, plan, &log);
  EXPECT_EQ(g,
            "[0:a]asetpts=PTS-STARTPTS[main];"
            "[main]volume='if(between(t,30.000000,30.600000),0,1)':eval=frame[muted];"
            "[muted]asplit=2[mutedAfterRepeat0][repeatSource0];"
            "[repeatSource0]atrim=28.125:28.725,asetpts=PTS-STARTPTS,apad,atrim=duration=0.600,"
            "afade=t=in:d=0.010,afade=t=out:st=0.590:d=0.010,adelay=30000|30000[e0];"
            "[e0]amix=inputs=1:duration=longest:normalize=0[effects];"
            "[mutedAfterRepeat0][effects]amix=inputs=2:duration=first:normalize=0[out]");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "[effects] repeat donor: 1 bar(s) back [28.125-28.725] (word 30.000-30.600)");

  // Without a tempo the nearest clean gap serves, through the looping clip filter; with no
  // gap before the word, the stretch right after it (the search reaches one window beyond).
  log.clear();
  // The mute covers 0.0-0.6 and the repeat 0.6-2.1, leaving nothing free before it; the 1.5 s
  // donor therefore starts at 2.1.
  auto gap = editor_graph({{0.1, 0.5, "mute"}, {0.7, 2.0, "repeat"}}, false, {}, {}, &log);
  EXPECT_NE(gap.find("[repeatSource1]atrim=2.100:3.600,asetpts=PTS-STARTPTS,aloop=loop=-1:size=2147483647,"
                     "atrim=duration=1.500,afade=t=in:d=0.010,afade=t=out:st=1.490:d=0.010,adelay=600|600[e1]"),
            std::string::npos)
      << gap;
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "[effects] repeat donor: fallback nearest clean gap [2.100-3.600] (word 0.600-2.100)");

  // Everything around is edited and there is no tempo: the word stays silent, no split.
  log.clear();
  // The repeat covers 0.0-1.1, so the search ends at 2.2, still inside the mute's window of
  // 1.0-3.1.
  auto none = editor_graph({{0.1, 1.0, "repeat"}, {1.1, 3.0, "mute"}}, false, {}, {}, &log);
  EXPECT_EQ(none.find("asplit"), std::string::npos) << none;
  EXPECT_NE(none.find("[muted]anull[out]"), std::string::npos);
  EXPECT_TRUE(log.empty());
}

TEST(FilterGraph, LaterRepeatsChainOnTheSplitSource) {
  auto plan = effects::new_repeat_plan(std::nullopt, 120, 100);
  std::vector<ReducedWord> words{{20.1, 20.3, "repeat"}, {30.1, 30.3, "beep"}, {40.1, 40.3, "repeat"}};
  auto g = editor_graph(words, false, {}, plan);
  EXPECT_NE(g.find(";[muted]asplit=2[mutedAfterRepeat0][repeatSource0];"), std::string::npos) << g;
  // The second split must consume what the first one left over, since [muted] is already used. The
  // final mix likewise takes the last leftover, and the beep in between adds no link to this
  // chain.
  EXPECT_NE(g.find(";[mutedAfterRepeat0]asplit=2[mutedAfterRepeat2][repeatSource2];"), std::string::npos) << g;
  EXPECT_NE(g.find("[e0][e1][e2]amix=inputs=3:duration=longest:normalize=0[effects];"
                   "[mutedAfterRepeat2][effects]amix"),
            std::string::npos)
      << g;
  // The core form numbers the streams, but the split labels keep the word index.
  GraphOptions o;
  o.form = GraphForm::Core;
  std::vector<ReducedWord> core_words{{1, 1.5, "mute"}, {20.1, 20.3, "repeat"}};
  auto c = build_filter_graph(core_words, {}, plan, o).text;
  // 20.3 + 0.1 is 20.400000000000002 in binary: widening outwards makes the donor end 18.401.
  EXPECT_NE(c.find("[muted]asplit=2[mutedAfterRepeat1][repeatSource1];[repeatSource1]atrim=18.000:18.401,"),
            std::string::npos)
      << c;
  EXPECT_NE(c.find("adelay=20000|20000[e0]"), std::string::npos) << c;
}

TEST(FilterGraph, CoreExtraWindowsSteerTheDonorButAreNotMuted) {
  auto plan = effects::new_repeat_plan(std::nullopt, 128, 60);
  // One bar back, 28.125-28.725 falls inside the protected 28-29, so the donor moves to 30 - 2 *
  // 1.875 = 26.25.
  auto c = core_graph({{30.1, 30.5, "repeat"}}, true, {{28.0, 29.0}}, plan).text;
  EXPECT_NE(c.find("volume='if(between(t,30.000000,30.600000),0,1)'"), std::string::npos) << c;
  EXPECT_NE(c.find("[repeatSource0]atrim=26.250:26.850,"), std::string::npos) << "two bars back: " << c;
}

TEST(FilterGraph, CoreReverseEndingAndLegacyMix) {
  // The mix runs to its longest input here, then is multiplied by a constant 1 made from the
  // source. That leaves levels unchanged and ties the output to the source's length.
  auto rev = core_graph({{2, 2.5, "reverse"}}).text;
  EXPECT_NE(rev.find(";[e0]amix=inputs=1:duration=longest:normalize=0[effects];"
                     "[muted][effects]amix=inputs=2:duration=longest:normalize=0[mixed];"
                     "[0:a]asetpts=PTS-STARTPTS,aeval=1:c=same[control];[mixed][control]amultiply[out]"),
            std::string::npos)
      << rev;
  // The editor form never multiplies.
  EXPECT_EQ(editor_graph({{2, 2.5, "reverse"}}).find("amultiply"), std::string::npos);

  // Without the normalize option amix divides by its input count, so volume=3 restores the level
  // of the music plus two effects. The apad on each effect keeps it from ending early, which would
  // change that scaling during the song.
  auto legacy = core_graph({{1, 1.5, "beep"}, {3, 3.5, "lowpass"}}, false).text;
  EXPECT_NE(legacy.find(";[e0]apad[legacyEffectsPad0];[e1]apad[legacyEffectsPad1];"
                        "[muted][legacyEffectsPad0][legacyEffectsPad1]amix=inputs=3:duration=first,volume=3[out]"),
            std::string::npos)
      << legacy;
  // With nothing to mix there is no division to undo, so no volume filter may appear.
  EXPECT_NE(core_graph({{1, 1.5, "mute"}}, false).text.find("[muted]anull[out]"), std::string::npos);
}

TEST(FilterGraph, AppendFixedMixBothForms) {
  std::vector<std::string> chains;
  // The input count is the main stream plus the pieces, 1 + 2 = 3, and the main stream goes first
  // because duration=first takes its length.
  append_fixed_mix(chains, "[instDuck]", {"[instPiece0]", "[instPiece1]"}, true, "instMix", "[instMixed]");
  EXPECT_EQ(chains, std::vector<std::string>{
                        "[instDuck][instPiece0][instPiece1]amix=inputs=3:duration=first:normalize=0[instMixed]"});
  chains.clear();
  append_fixed_mix(chains, "[instDuck]", {"[instPiece0]"}, false, "instMix", "[instMixed]");
  EXPECT_EQ(chains, (std::vector<std::string>{"[instPiece0]apad[instMixPad0]",
                                              "[instDuck][instMixPad0]amix=inputs=2:duration=first,volume=2[instMixed]"}));
  chains.clear();
  // Even with no pieces a chain is appended, so that the output label exists for whatever reads it
  // next.
  append_fixed_mix(chains, "[m]", {}, false, "p", "[out]");
  EXPECT_EQ(chains, std::vector<std::string>{"[m]anull[out]"});
}

TEST(FilterGraph, CustomSoundStageAndRepeatClip) {
  // Every [1:a] is renamed to the output of one leading volume stage, while [0:a] is left alone.
  EXPECT_EQ(custom_sound_filter("[1:a]asplit=2[sc0][sc1];[0:a]anull[x];[1:a]anull[y]", 0.5),
            "[1:a]volume=0.500[customSound];[customSound]asplit=2[sc0][sc1];[0:a]anull[x];[customSound]anull[y]");
  // The flag selects how a clip fills its window: true pads it with silence, false loops it, so
  // the 0.2 s clip below still fills 1.5 s.
  EXPECT_EQ(repeat_clip_filter(true, 1, 2.5, 1.5),
            "atrim=1.000:2.500,asetpts=PTS-STARTPTS,apad,atrim=duration=1.500,"
            "afade=t=in:d=0.010,afade=t=out:st=1.490:d=0.010");
  EXPECT_EQ(repeat_clip_filter(false, 1, 1.2, 1.5),
            "atrim=1.000:1.200,asetpts=PTS-STARTPTS,aloop=loop=-1:size=2147483647,atrim=duration=1.500,"
            "afade=t=in:d=0.010,afade=t=out:st=1.490:d=0.010");
}

}  // namespace
}  // namespace tessaro::render
