// ProcessAudio with many mixed edits against a plain re-encode of the same 4-minute MP3, run
// alternately so both see the same machine load: the median ratio for 40 and 1000 edits to
// MP3 and for 40 edits to Opus, in wall time and in CPU time (this process and its FFmpeg
// children; steady when the machine is busy), plus the cost of the decode alone. Each round
// renders twice: a first export of the song (its decode dropped beforehand) and an export
// again of the unchanged song, which reuses that decode. With "memory" instead of a round
// count: the peak memory growth of rendering a 60-minute source.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/app.h"
#include "render/decode_cache.h"
#include "../support/cost.h"
#include "support/test_support.h"

using namespace tessaro;
namespace fs = std::filesystem;

namespace {

using bench::Cost;
using bench::cost_of;
using bench::median;

std::vector<effects::Word> edits(int n, double song_seconds);

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

int memory_run(const fs::path& dir) {
  fs::path song = dir / "hour.mp3";
  if (!fs::exists(song)) testing::make_music(song, 3600);
  app::App app;
  long before = rss_kib();
  auto words = edits(1000, 3600);
  auto t0 = std::chrono::steady_clock::now();
  auto res = app.ProcessAudio(Context::background(), song.string(), (dir / "hour-edited.mp3").string(), words, "mp3");
  if (!res) std::fprintf(stderr, "render failed: %s\n", res.error().text().c_str());
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  std::printf("60-minute source, 1000 edits: %.1fs; RSS before %.1f MB, peak %.1f MB, growth %.1f MB\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), before / 1024.0,
              u.ru_maxrss / 1024.0, (u.ru_maxrss - before) / 1024.0);
  return res ? 0 : 1;
}

std::vector<effects::Word> edits(int n, double song_seconds) {
  const char* actions[] = {"mute", "beep", "scratch", "white_noise", "lowpass", "reverse", "repeat"};
  std::vector<effects::Word> words;
  double step = (song_seconds - 20) / n;
  for (int i = 0; i < n; ++i) {
    double start = 10 + i * step;
    words.push_back({"w", start, start + std::min(0.4, step * 0.5), 1, actions[i % 7], false, ""});
  }
  return words;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = fs::temp_directory_path() / "tessaro-render-ratio";
  fs::create_directories(dir);
  if (argc > 1 && std::string(argv[1]) == "memory") return memory_run(dir);
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  fs::path song = dir / "song.mp3";
  if (!fs::exists(song)) testing::make_music(song, 240);
  app::App app;
  if (argc > 3 && std::string(argv[1]) == "once") {
    // One render, for counting its work with an outside tool: once <edits> <mp3|opus|plain>.
    std::string fmt = argv[3];
    if (fmt == "plain") {
      testing::ffmpeg({"-i", song.string(), "-c:a", "libmp3lame", "-b:a", "320k", "-y", (dir / "plain.mp3").string()});
      return 0;
    }
    auto res = app.ProcessAudio(Context::background(), song.string(), (dir / ("edited." + fmt)).string(),
                                edits(std::atoi(argv[2]), 240), fmt);
    return res ? 0 : 1;
  }
  // The render's decode on its own: what a render spends before its first encoded frame.
  auto decode = cost_of([&] {
    testing::ffmpeg({"-v", "error", "-nostdin", "-i", song.string(), "-map", "0:a:0", "-vn", "-ac", "2", "-ar", "44100",
                     "-f", "f32le", "-y", (dir / "decoded.f32").string()});
  });
  struct Setup {
    int edits;
    std::string format;
  };
  for (Setup setup : {Setup{40, "mp3"}, Setup{1000, "mp3"}, Setup{40, "opus"}}) {
    auto words = edits(setup.edits, 240);
    const bool opus = setup.format == "opus";
    struct Figures {
      std::vector<double> ratios, cpu_ratios, times, cpu;
    } first, again;
    std::vector<double> plain_times, plain_cpu;
    for (int r = 0; r < rounds; ++r) {
      Cost plain = cost_of([&] {
        if (opus)
          testing::ffmpeg({"-i", song.string(), "-c:a", "libopus", "-b:a", "128k", "-ar", "48000", "-y",
                           (dir / "plain.opus").string()});
        else
          testing::ffmpeg({"-i", song.string(), "-c:a", "libmp3lame", "-b:a", "320k", "-y", (dir / "plain.mp3").string()});
      });
      auto export_once = [&](Figures& fig) {
        Cost edited = cost_of([&] {
          auto res = app.ProcessAudio(Context::background(), song.string(),
                                      (dir / (opus ? "edited.opus" : "edited.mp3")).string(), words, setup.format);
          if (!res) std::fprintf(stderr, "render failed: %s\n", res.error().text().c_str());
        });
        fig.times.push_back(edited.wall);
        fig.cpu.push_back(edited.cpu);
        fig.ratios.push_back(edited.wall / plain.wall);
        fig.cpu_ratios.push_back(edited.cpu / plain.cpu);
      };
      render::forget_decodes();
      export_once(first);
      export_once(again);
      plain_times.push_back(plain.wall);
      plain_cpu.push_back(plain.cpu);
    }
    for (auto [name, fig] : {std::pair{"first export", &first}, std::pair{"again", &again}})
      std::printf("%s edits=%d %-12s plain=%.2fs edited=%.2fs median ratio=%.2f | cpu plain=%.2fs edited=%.2fs ratio=%.2f\n",
                  setup.format.c_str(), setup.edits, name, median(plain_times), median(fig->times), median(fig->ratios),
                  median(plain_cpu), median(fig->cpu), median(fig->cpu_ratios));
  }
  std::printf("decode alone (f32 stereo to a file): %.2fs wall, %.2fs cpu\n", decode.wall, decode.cpu);
  fs::remove_all(dir);
  return 0;
}
