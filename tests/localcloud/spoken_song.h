#pragma once
// Songs with known words and known word timing: each word rendered alone by espeak-ng,
// trimmed to its sound, and placed at a chosen moment over a synthetic music bed.
#include <filesystem>
#include <string>
#include <vector>

namespace tessaro::testing {

struct SpokenSong {
  std::vector<std::string> words;
  std::vector<double> starts;  // seconds where each word's sound begins
  double seconds = 0;
};

// Writes out (format from its extension). bed_level scales the accompaniment (0: none).
SpokenSong make_spoken_song(const std::filesystem::path& work_dir, const std::filesystem::path& out,
                            const std::vector<std::string>& words, double bed_level);

// A long song sung phrase by phrase: words a little apart, a longer breath after every
// `phrase_words` words. Each distinct word is rendered once and its samples are laid into the
// voice track exactly where `starts` says, so hundreds of words stay cheap to make.
SpokenSong make_long_spoken_song(const std::filesystem::path& work_dir, const std::filesystem::path& out,
                                 const std::vector<std::string>& words, double bed_level, int phrase_words = 8);

// Writes `seconds` of the music bed alone.
void make_bed(const std::filesystem::path& out, double seconds, double bed_level);

}  // namespace tessaro::testing
