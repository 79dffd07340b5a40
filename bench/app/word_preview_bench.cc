// A word heard with its effect: the bound method RenderPreview called through the method table
// (JSON arguments in, the WAV written and its address out) on a 4-minute song, as the page
// calls it when a word is played. Three figures: the first preview after opening (the song's
// decode kept by the waveform, the scratch sound not yet decoded), the median of many previews
// of different words and effects with the song decoded, and a preview that must decode the
// song itself. Run by hand: build/bench/app/word_preview_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app.h"
#include "bridge/method_table.h"
#include "render/decode_cache.h"
#include "render/sound_cache.h"
#include "../support/cost.h"
#include "support/test_support.h"

using namespace tessaro;
namespace fs = std::filesystem;

namespace {

json words_json(double song_seconds) {
  const char* actions[] = {"beep", "mute", "scratch", "white_noise", "lowpass", "reverse", "repeat"};
  json words = json::array();
  for (int i = 0; i < 60; ++i) {
    const double start = 2.0 + i * (song_seconds - 4) / 60;
    words.push_back({{"word", "w" + std::to_string(i)}, {"start", start}, {"end", start + 0.4}, {"confidence", 0.9},
                     {"action", actions[i % 7]}, {"needsReview", false}});
  }
  return words;
}

double call_ms(const bridge::MethodTable& table, const json& args) {
  const auto t0 = std::chrono::steady_clock::now();
  auto out = table.call(Context::background(), "main.App.RenderPreview", args);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (out.kind != bridge::CallOutcome::Kind::Ok) {
    std::fprintf(stderr, "RenderPreview failed: %s\n", out.error.c_str());
    std::exit(1);
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 40;
  testing::TempDir dir;
  const double seconds = 240;
  const fs::path song = dir / "song.mp3";
  testing::make_music(dir / "song.wav", seconds);
  testing::ffmpeg({"-i", (dir / "song.wav").string(), "-c:a", "libmp3lame", "-b:a", "192k", song.string()});

  app::App app;
  app.media()->set_base("/bridge/media/");
  bridge::MethodTable table;
  app.bind(table);
  const json words = words_json(seconds);
  auto args = [&](int i) {
    const auto& w = words[static_cast<size_t>(i) % words.size()];
    const double a = std::max(0.0, w["start"].get<double>() - 2), b = w["end"].get<double>() + 2;
    return json::array({song.string(), words, "", 1.0, a, b});
  };

  // Opening the song: the waveform's peaks decode it and keep the decode.
  render::forget_decodes();
  const auto opened = std::chrono::steady_clock::now();
  auto peaks = app.GetWaveformPeaks(Context::background(), song.string(), 100);
  if (!peaks) return 1;
  const double open_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - opened).count();
  const double first = call_ms(table, args(2));  // a scratch word: its sound is decoded now

  std::vector<double> warm;
  for (int i = 0; i < rounds; ++i) warm.push_back(call_ms(table, args(i)));

  render::forget_decodes();
  const double cold = call_ms(table, args(0));

  std::printf("4-minute MP3, 60 edits, windows of the word and 2 s either side\n");
  std::printf("  opening (peaks, decode kept): %.0f ms\n", open_ms);
  std::printf("  first preview after opening: %.1f ms\n", first);
  std::printf("  previews with the song decoded: median %.1f ms, max %.1f ms over %d\n", bench::median(warm),
              *std::max_element(warm.begin(), warm.end()), rounds);
  std::printf("  preview that decodes the song itself: %.0f ms\n", cold);
  return 0;
}
