// The instrumental render's costs: level matching in times real time on one core, and a
// render of a 4-minute MP3 with 20 instrumental words (pieces already on disk) and 20 other
// edits against a plain MP3 encode of the same song, run alternately so both see the same
// machine load: median wall and CPU ratios (this process and its FFmpeg children).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "base/text.h"
#include "render/instrumental_levels.h"
#include "render/instrumental_render.h"
#include "../support/cost.h"
#include "support/test_support.h"

using namespace tessaro;
namespace fs = std::filesystem;

namespace {

using bench::Cost;
using bench::cost_of;
using bench::median;

// Level matching of 60 s of music against a copy 2 dB quieter, chunk by chunk as a render
// does it: measurement and the peak-controlled boost on every chunk.
void level_matching() {
  constexpr int kRate = 44100;
  const size_t frames = 60 * kRate;
  std::vector<float> song(2 * frames), piece(2 * frames);
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> noise(-1, 1);
  for (size_t i = 0; i < frames; ++i) {
    const double t = double(i) / kRate;
    for (int c = 0; c < 2; ++c) {
      song[2 * i + c] = float(0.2 * std::sin(2 * std::numbers::pi * 55 * t) +
                              0.1 * std::sin(2 * std::numbers::pi * (440 + 110 * c) * t) + 0.02 * noise(rng));
      piece[2 * i + c] = float(song[2 * i + c] * std::pow(10.0, -2.0 / 20));
    }
  }
  const size_t chunk = 8 * kRate;
  double corrected = 0;
  const Cost c = cost_of([&] {
    for (size_t at = 0; at < frames; at += chunk) {
      const size_t n = std::min(chunk, frames - at);
      const double db = render::instrumental_gain_db(song.data() + 2 * at, piece.data() + 2 * at, n, kRate);
      if (db > 0) render::apply_instrumental_gain(piece.data() + 2 * at, n, kRate, db);
      corrected += db;
    }
  });
  std::printf("level matching: 60 s of audio in %.3fs cpu (%.3fs wall): %.0fx real time on one core (mean correction %.2f dB)\n",
              c.cpu, c.wall, 60 / c.cpu, corrected / std::ceil(double(frames) / chunk));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  level_matching();

  const fs::path dir = fs::temp_directory_path() / "tessaro-instrumental-ratio";
  fs::create_directories(dir);
  const fs::path song = dir / "song.mp3";
  if (!fs::exists(song)) testing::make_music(song, 240);
  // 20 instrumental words, each with a piece of 2.6 s cut from the song around it (what the
  // service hands out: the same music), and 20 other edits between them.
  std::vector<effects::ReducedWord> words;
  std::vector<render::InstrumentalPiece> pieces;
  const char* others[] = {"mute", "beep", "white_noise", "lowpass", "reverse"};
  for (int i = 0; i < 20; ++i) {
    const double w = 10 + i * 11.0;
    words.push_back({w, w + 0.4, "instrumental"});
    words.push_back({w + 5, w + 5.4, others[i % 5]});
    const fs::path piece = dir / format("piece%d.wav", {i});
    if (!fs::exists(piece))
      testing::ffmpeg({"-v", "error", "-ss", format("%.3f", {w - 1}), "-t", "2.6", "-i", song.string(), "-ar", "44100",
                       "-ac", "2", piece.string()});
    pieces.push_back({piece.string(), w - 1, w + 1.6, w - 0.55, w + 1.15});
  }
  const render::FfmpegTool tool{"/usr/bin/ffmpeg", nullptr};
  // One render of `list` to MP3; with pieces, through the instrumental render.
  auto render_with = [&](const std::vector<effects::ReducedWord>& list, const fs::path& destination,
                         const std::vector<render::InstrumentalPiece>* with) {
    render::RenderRequest req;
    req.source = song;
    req.destination = destination;
    req.format = "mp3";
    req.words = list;
    render::RenderHooks hooks;
    hooks.planner = render::EffectPlanner::core();
    hooks.planner.log = nullptr;
    if (!with) {
      if (auto res = render::render_edit(Context::background(), tool, req, hooks); !res)
        std::fprintf(stderr, "render failed: %s\n", res.error().text().c_str());
      return;
    }
    auto res = render::render_audio_with_pieces_using(Context::background(), tool, req, *with, hooks,
                                                      {[](std::string_view) {}, [](std::string_view) {}});
    if (!res) std::fprintf(stderr, "render failed: %s\n", res.error().text().c_str());
    else if (res->fallback_words != 0) std::fprintf(stderr, "%d words fell back\n", res->fallback_words);
  };
  if (argc > 2) {
    // The same render without the pieces (instrumental words muted), for the share the
    // pieces add.
    std::vector<effects::ReducedWord> plain_words = words;
    for (auto& w : plain_words)
      if (w.action == "instrumental") w.action = "mute";
    const Cost c = cost_of([&] { render_with(plain_words, dir / "muted.mp3", nullptr); });
    std::printf("without pieces: %.2fs wall, %.2fs cpu\n", c.wall, c.cpu);
  }
  std::vector<double> ratios, cpu_ratios, plain_wall, edit_wall, plain_cpu, edit_cpu;
  for (int r = 0; r < rounds; ++r) {
    const Cost plain = cost_of([&] {
      testing::ffmpeg({"-v", "error", "-i", song.string(), "-c:a", "libmp3lame", "-b:a", "320k", "-y",
                       (dir / "plain.mp3").string()});
    });
    const Cost edited = cost_of([&] { render_with(words, dir / "edited.mp3", &pieces); });
    plain_wall.push_back(plain.wall);
    edit_wall.push_back(edited.wall);
    plain_cpu.push_back(plain.cpu);
    edit_cpu.push_back(edited.cpu);
    ratios.push_back(edited.wall / plain.wall);
    cpu_ratios.push_back(edited.cpu / plain.cpu);
  }
  std::printf("4-minute MP3, 20 instrumental + 20 other edits: plain=%.2fs edited=%.2fs median wall ratio=%.3f | "
              "cpu plain=%.2fs edited=%.2fs ratio=%.3f\n",
              median(plain_wall), median(edit_wall), median(ratios), median(plain_cpu), median(edit_cpu),
              median(cpu_ratios));
  fs::remove_all(dir);
  return 0;
}
