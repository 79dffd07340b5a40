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

// Writes `seconds` of the music bed alone.
void make_bed(const std::filesystem::path& out, double seconds, double bed_level);

}  // namespace tessaro::testing
