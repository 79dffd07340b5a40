// ProcessAudio with many mixed edits against a plain re-encode of the same 4-minute MP3, run
// alternately so both see the same machine load. Prints the median ratio for 40 and 300 edits,
// in wall time and in the CPU time of the FFmpeg processes (steady when the machine is busy),
// and how much of a render the level analysis decode alone costs.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app.h"
#include "support/test_support.h"

using namespace tessaro;
namespace fs = std::filesystem;

namespace {

double children_cpu() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

struct Cost {
  double wall = 0, cpu = 0;
};

Cost cost_of(const std::function<void()>& fn) {
  double cpu0 = children_cpu();
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), children_cpu() - cpu0};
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  fs::path dir = fs::temp_directory_path() / "tessaro-render-ratio";
  fs::create_directories(dir);
  fs::path song = dir / "song.mp3";
  if (!fs::exists(song)) testing::make_music(song, 240);
  app::App app;
  // The decode that level and tempo analysis run before every render with such edits.
  auto analysis = cost_of([&] {
    testing::ffmpeg({"-v", "error", "-nostdin", "-i", song.string(), "-map", "0:a:0", "-vn", "-ac", "1", "-ar", "22050",
                     "-f", "s16le", "-y", (dir / "analysis.pcm").string()});
  });
  for (int n : {40, 300}) {
    auto words = edits(n, 240);
    std::vector<double> ratios, cpu_ratios, plain_times, edit_times, plain_cpu, edit_cpu;
    for (int r = 0; r < rounds; ++r) {
      Cost plain = cost_of([&] {
        testing::ffmpeg({"-i", song.string(), "-c:a", "libmp3lame", "-b:a", "320k", (dir / "plain.mp3").string()});
      });
      Cost edited = cost_of([&] {
        auto res = app.ProcessAudio(Context::background(), song.string(), (dir / "edited.mp3").string(), words, "mp3");
        if (!res) std::fprintf(stderr, "render failed: %s\n", res.error().text().c_str());
      });
      plain_times.push_back(plain.wall);
      edit_times.push_back(edited.wall);
      plain_cpu.push_back(plain.cpu);
      edit_cpu.push_back(edited.cpu);
      ratios.push_back(edited.wall / plain.wall);
      cpu_ratios.push_back(edited.cpu / plain.cpu);
    }
    std::printf("edits=%d plain=%.2fs edited=%.2fs median ratio=%.2f | cpu plain=%.2fs edited=%.2fs ratio=%.2f\n", n,
                median(plain_times), median(edit_times), median(ratios), median(plain_cpu), median(edit_cpu),
                median(cpu_ratios));
  }
  std::printf("analysis decode alone: %.2fs wall, %.2fs cpu\n", analysis.wall, analysis.cpu);
  fs::remove_all(dir);
  return 0;
}
