/*
 * Builds test audio by running espeak-ng, sox and ffmpeg, and records when each word begins. Both
 * song builders keep a running time cursor: a word is synthesised and trimmed, its start is
 * stored, and the cursor moves past its length plus a gap. The short form has ffmpeg delay and mix
 * one input per word, while the long form assembles a single voice track in memory. Both then mix
 * in the same generated bed, which runs one second past the final cursor.
 */
#include "spoken_song.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <map>

#include "base/files.h"
#include "base/text.h"
#include "local_service.h"
#include "support/test_support.h"

namespace tessaro::testing {

namespace {

// A chord, a bass note and a kick every half second; the comma inside mod() is escaped
// because the expression sits in a filter graph.
std::string bed_expression(double level, double seconds) {
  // The sine amplitudes add up to at most 1.17 before level scales them. The kick's envelope falls
  // to exp(-6), about 0.002, before mod() restarts it.
  return format(
      "aevalsrc=%.3f*(0.2*sin(2*PI*261.63*t)+0.15*sin(2*PI*329.63*t)+0.12*sin(2*PI*392*t)"
      "+0.3*sin(2*PI*65.4*t)+0.4*sin(2*PI*55*t)*exp(-12*mod(t\\,0.5))):s=44100:d=%.3f",
      {level, seconds});
}

// The output is trimmed because from_chars accepts no surrounding newline or leading space; text
// that does not parse yields 0.
double seconds_of(const std::filesystem::path& wav) {
  std::string out(trim(run_ok({"sox", "--i", "-D", wav.string()})));
  double v = 0;
  std::from_chars(out.data(), out.data() + out.size(), v);
  return v;
}

}  // namespace

void make_bed(const std::filesystem::path& out, double seconds, double bed_level) {
  ffmpeg({"-f", "lavfi", "-i", bed_expression(bed_level, seconds), "-ac", "2", out.string()});
}

SpokenSong make_spoken_song(const std::filesystem::path& dir, const std::filesystem::path& out,
                            const std::vector<std::string>& words, double bed_level) {
  SpokenSong song;
  song.words = words;
  std::vector<std::string> args;
  std::string graph, labels;
  double t = 0.8;
  for (size_t i = 0; i < words.size(); ++i) {
    auto raw = dir / format("raw%d.wav", {static_cast<int>(i)});
    auto cut = dir / format("word%d.wav", {static_cast<int>(i)});
    // sox's silence effect here strips only the front, so the audio is reversed, stripped again
    // and reversed back to trim the tail.
    run_ok({"espeak-ng", "-v", "en-us", "-s", "160", "-w", raw.string(), words[i]});
    // Trim leading and trailing silence so the file starts where the word's sound starts.
    run_ok({"sox", raw.string(), "-r", "44100", "-c", "1", cut.string(), "silence", "1", "0.002", "0.05%",
            "reverse", "silence", "1", "0.002", "0.05%", "reverse"});
    const double d = seconds_of(cut);
    song.starts.push_back(t);
    args.insert(args.end(), {"-i", cut.string()});
    // adelay gets whole milliseconds, rounded to nearest: 0.8 s becomes 800, given once per stereo
    // channel.
    const int ms = static_cast<int>(t * 1000 + 0.5);
    graph += format("[%d]adelay=%d|%d[a%d];", {static_cast<int>(i), ms, ms, static_cast<int>(i)});
    labels += format("[a%d]", {static_cast<int>(i)});
    // Gaps cycle through 0.18, 0.30, 0.42 and 0.54 s, so word spacing is uneven but repeatable.
    t += d + 0.18 + static_cast<double>(i % 4) * 0.12;
  }
  song.seconds = t + 1.0;
  const int n = static_cast<int>(words.size());
  // Words occupy inputs 0 to n-1, so the bed, added last, is input n. normalize=0 stops amix from
  // lowering the levels as inputs are added.
  args.insert(args.end(), {"-f", "lavfi", "-i", bed_expression(bed_level, song.seconds), "-filter_complex",
                           graph + labels + format("amix=inputs=%d:normalize=0[v];[v][%d]amix=inputs=2:normalize=0:duration=longest", {n, n}),
                           "-ac", "2", "-ar", "44100", out.string()});
  ffmpeg(args);
  return song;
}

SpokenSong make_long_spoken_song(const std::filesystem::path& dir, const std::filesystem::path& out,
                                 const std::vector<std::string>& words, double bed_level, int phrase_words) {
  constexpr int kRate = 44100;
  std::map<std::string, std::vector<int16_t>> sounds;
  SpokenSong song;
  song.words = words;
  std::vector<std::pair<size_t, const std::vector<int16_t>*>> placed;
  double t = 0.8;
  for (size_t i = 0; i < words.size(); ++i) {
    // Map nodes stay put as entries are added, so the sample pointers kept in placed remain valid.
    auto [it, fresh] = sounds.try_emplace(words[i]);
    if (fresh) {
      const auto raw = dir / format("long%d.wav", {static_cast<int>(sounds.size())});
      const auto cut = dir / format("long%d.raw", {static_cast<int>(sounds.size())});
      run_ok({"espeak-ng", "-v", "en-us", "-s", "160", "-w", raw.string(), words[i]});
      run_ok({"sox", raw.string(), "-r", std::to_string(kRate), "-c", "1", "-b", "16", "-e", "signed-integer",
              "-t", "raw", cut.string(), "silence", "1", "0.002", "0.05%", "reverse", "silence", "1", "0.002",
              "0.05%", "reverse"});
      const std::string bytes = *read_file(cut);
      it->second.resize(bytes.size() / 2);
      std::memcpy(it->second.data(), bytes.data(), it->second.size() * 2);
    }
    // The start is snapped to a sample index and the reported time derived from it: 0.8 s gives
    // sample 35280.
    const size_t at = static_cast<size_t>(t * kRate + 0.5);
    song.starts.push_back(static_cast<double>(at) / kRate);
    placed.emplace_back(at, &it->second);
    const bool phrase_end = (i + 1) % static_cast<size_t>(phrase_words) == 0;
    // Within a phrase the gaps cycle through 0.08, 0.14 and 0.20 s.
    t = static_cast<double>(at + it->second.size()) / kRate + (phrase_end ? 0.8 : 0.08 + static_cast<double>(i % 3) * 0.06);
  }
  song.seconds = t + 1.0;
  // The extra second and the last gap leave room for every word copied below.
  std::vector<int16_t> voice(static_cast<size_t>(song.seconds * kRate), 0);
  for (const auto& [at, pcm] : placed) std::copy(pcm->begin(), pcm->end(), voice.begin() + static_cast<ptrdiff_t>(at));
  const auto voice_path = dir / "long_voice.raw";
  EXPECT_TRUE(write_file(voice_path, std::string_view(reinterpret_cast<const char*>(voice.data()), voice.size() * 2)));
  ffmpeg({"-f", "s16le", "-ar", std::to_string(kRate), "-ac", "1", "-i", voice_path.string(), "-f", "lavfi", "-i",
          bed_expression(bed_level, song.seconds), "-filter_complex",
          "[0]pan=stereo|c0=c0|c1=c0[v];[v][1]amix=inputs=2:normalize=0:duration=longest", "-ar", std::to_string(kRate),
          out.string()});
  return song;
}

}  // namespace tessaro::testing
