// Peak memory of the batch tool cleaning one nine-minute song whose listed word spans 508.8 s,
// so the local service cuts and hands out one instrumental piece of 90.0 MB (stereo 16-bit
// WAV), against the same song muted (no piece) for comparison. Each run gets a fresh service
// whose transcription answers with that word (the job fault "result"). Measured per run:
//   tool_peak_MB  the tool process's own peak resident size (VmHWM, read every few
//                 milliseconds while it runs: the peak of a piece's download or conversion
//                 lasts far longer than that)
//   tree_peak_MB  what `/usr/bin/time -v` calls "Maximum resident set size": the largest of
//                 the tool and every FFmpeg it waited for (wait4's ru_maxrss)
// Run by hand:
//   build/bench/cli/instrumental_memory [--benchmark_repetitions=2]
// INSTRUMENTAL_BENCH_TOOL names another build of the tool (an older commit's, say), so one
// bench and one service serve both.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "local_service.h"
#include "platform/env.h"
#include "support/test_support.h"

extern char** environ;

namespace {

using namespace tessaro;
namespace t = tessaro::testing;
namespace fs = std::filesystem;

constexpr double kSongSeconds = 540;
// The piece is the word with 0.25 s + 0.5 s before it and 0.15 s + 0.5 s after it:
// 9.25 s to 519.45 s, 510.2 s of 176 400 bytes a second.
constexpr double kWordStart = 10.0;
constexpr double kWordEnd = 518.8;

fs::path tool() {
  if (auto v = platform::getenv_opt("INSTRUMENTAL_BENCH_TOOL"); v && !v->empty()) return *v;
  return t::build_dir() / "src" / "cli" / "tessaro";
}

struct Song {
  t::TempDir dir;
  fs::path file = dir / "long song.mp3";
  Song() { t::make_music(file, kSongSeconds); }
};

Song& song() {
  static Song s;
  return s;
}

// A line of /proc/PID/status in kB; -1 once the process is gone.
long status_kb(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  return -1;
}

struct Peak {
  int exit_code = -1;
  long tool_kb = 0;
  long tree_kb = 0;
};

// Runs argv with standard output to out_file and standard error to err_file, watching the
// process's own peak until it ends.
Peak run_watched(const std::vector<std::string>& argv, const fs::path& out_file, const fs::path& err_file) {
  Peak peak;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return peak;
  for (;;) {
    int status = 0;
    rusage ru{};
    const pid_t got = wait4(pid, &status, WNOHANG, &ru);
    if (got == pid) {
      peak.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      peak.tree_kb = ru.ru_maxrss;
      return peak;
    }
    if (got < 0) return peak;
    peak.tool_kb = std::max(peak.tool_kb, status_kb(pid, "VmHWM"));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The largest piece the service made, in bytes.
uintmax_t largest_piece(const fs::path& service_dir) {
  uintmax_t most = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(service_dir / "pieces", ec))
    if (e.is_regular_file(ec)) most = std::max(most, e.file_size(ec));
  return most;
}

void run(benchmark::State& state, const std::string& effect) {
  const fs::path& file = song().file;
  for (auto _ : state) {
    t::TempDir data;
    t::LocalService svc(data / "service");
    if (auto r = svc.start(); !r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    json words =
        json::array({{{"word", "hello"}, {"start", 1.0}, {"end", 1.4}, {"confidence", 0.9}},
                     {{"word", "damn"}, {"start", kWordStart}, {"end", kWordEnd}, {"confidence", 0.9}},
                     {{"word", "there"}, {"start", 519.5}, {"end", 519.9}, {"confidence", 0.9}}});
    auto r = svc.control(
        "POST", "/control/faults",
        {{"endpoint", "job"}, {"kind", "result"}, {"resultText", "hello damn there"}, {"words", words}});
    if (r.status != 200) {
      state.SkipWithError(r.body.c_str());
      return;
    }
    t::ScopedEnv key("TESSARO_API_KEY", svc.api_key());
    t::ScopedEnv url("TESSARO_API_BASE_URL", svc.url());
    t::ScopedEnv ca("TESSARO_CA_FILE", svc.ca_file().string());
    t::ScopedEnv limit("TESSARO_MAX_SONG_MINUTES", "30");
    t::ScopedEnv scratch("TMPDIR", data.path().string());

    const auto began = std::chrono::steady_clock::now();
    Peak peak = run_watched({tool().string(), "clean", "--json", "--effect", effect, "--output-dir",
                             (data / "out").string(), file.string()},
                            data / "events.jsonl", data / "stderr.txt");
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    state.SetIterationTime(wall);

    bool done = false, fallback = false;
    std::ifstream events(data / "events.jsonl");
    for (std::string line; std::getline(events, line);) {
      auto j = parse_json(line);
      if (!j || !j->is_object()) continue;
      const std::string event = j->value("event", "");
      done = done || (event == "done" && j->value("words_muted", 0) == 1);
      fallback = fallback || event == "instrumental_fallback";
    }
    if (peak.exit_code != 0 || !done || fallback) {
      state.SkipWithError(
          ("the tool did not replace the word: " + t::read_text(data / "stderr.txt").substr(0, 400) +
           t::read_text(data / "events.jsonl").substr(0, 400))
              .c_str());
      return;
    }
    state.counters["tool_peak_MB"] = static_cast<double>(peak.tool_kb) / 1024;
    state.counters["tree_peak_MB"] = static_cast<double>(peak.tree_kb) / 1024;
    state.counters["piece_MB"] = static_cast<double>(largest_piece(svc.data_dir())) / 1e6;
    state.counters["wall_s"] = wall;
  }
}

void BM_ToolPeakMuted(benchmark::State& state) { run(state, "mute"); }
void BM_ToolPeakInstrumental(benchmark::State& state) { run(state, "instrumental"); }
BENCHMARK(BM_ToolPeakMuted)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ToolPeakInstrumental)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
