// The batch tool on ten four-minute songs with known lyrics and 20 listed words each, against
// the local service: wall time and songs a minute at concurrency 1, 2 and 3, and where the
// files' time went (waiting for a transcription slot, transcribing, rendering). Each
// concurrency gets a fresh service, so no transcription is answered from the previous run's
// cache. The yardstick first: a plain FFmpeg transcode of the same files to 320 kb/s MP3, two
// at a time; each tool run then says its rate as a share of that one (plain_ratio). Run by hand:
//   build/bench/cli/batch_bench
// BATCH_BENCH_SONGS and BATCH_BENCH_SECONDS make the set smaller for a quick look;
// BATCH_BENCH_TOOL names another build of the tool (an older commit's, say), so one bench and
// one service serve both.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "local_service.h"
#include "platform/env.h"
#include "proc/subprocess.h"
#include "spoken_song.h"
#include "support/test_support.h"

namespace {

using namespace tessaro;
namespace t = tessaro::testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* kVerse =
    "we walk along the river when the morning light is golden and the city slowly wakes beneath a silver sky "
    "the trains are running early and the windows catch the sun we carry all our worries down to where the "
    "water runs ";

int env_int(const char* name, int fallback) {
  auto v = platform::getenv_opt(name);
  return v && std::atoi(v->c_str()) > 0 ? std::atoi(v->c_str()) : fallback;
}

// The songs: one spoken voice (a listed word every 25 words, 20 of them) over beds of
// slightly different levels, so every file is its own upload.
struct Songs {
  t::TempDir dir;
  std::string lyrics;
  std::vector<fs::path> files;
  Songs() {
    const int count = env_int("BATCH_BENCH_SONGS", 10);
    const int seconds = env_int("BATCH_BENCH_SECONDS", 240);
    std::vector<std::string> verse;
    std::istringstream in(kVerse);
    for (std::string w; in >> w;) verse.push_back(w);
    // espeak-ng speaks about 2.5 words a second: the listed words fall within the song.
    const int words = seconds * 5 / 2;
    const int step = std::max(1, words / 21);
    for (int i = 0, listed = 0; i < words + 40; ++i) {
      if (i > 0 && i % step == 0 && listed < 20) {
        lyrics += "damn ";
        ++listed;
      }
      lyrics += verse[static_cast<size_t>(i) % verse.size()] + " ";
    }
    if (auto w = write_file(dir / "lyrics.txt", lyrics); !w) std::abort();
    t::run_ok({"espeak-ng", "-v", "en-us", "-s", "150", "-f", (dir / "lyrics.txt").string(), "-w",
               (dir / "voice.wav").string()});
    for (int i = 0; i < count; ++i) {
      auto bed = dir / format("bed%d.wav", {i});
      t::make_bed(bed, seconds + 10, 0.25 + 0.01 * i);
      auto song = dir / format("song %02d.mp3", {i + 1});
      t::ffmpeg({"-i", (dir / "voice.wav").string(), "-i", bed.string(), "-filter_complex",
                 format("[0]aresample=44100,pan=stereo|c0=c0|c1=c0[v];[v][1]amix=inputs=2:normalize=0:duration=longest,"
                        "atrim=0:%d",
                        {seconds}),
                 song.string()});
      files.push_back(song);
    }
  }
};

Songs& songs() {
  static Songs s;
  return s;
}

fs::path tool() {
  if (auto v = platform::getenv_opt("BATCH_BENCH_TOOL"); v && !v->empty()) return *v;
  return t::build_dir() / "src" / "cli" / "tessaro";
}

// Songs a minute of the plain transcode, once it has run.
double plain_rate = 0;

void BM_PlainTranscode(benchmark::State& state) {
  const size_t concurrency = static_cast<size_t>(state.range(0));
  auto& set = songs();
  for (auto _ : state) {
    t::TempDir out;
    std::mutex mu;
    size_t next = 0;
    std::string failed;
    const auto began = Clock::now();
    std::vector<std::thread> workers;
    for (size_t w = 0; w < concurrency; ++w)
      workers.emplace_back([&] {
        for (;;) {
          size_t i;
          {
            std::lock_guard l(mu);
            if (next >= set.files.size() || !failed.empty()) return;
            i = next++;
          }
          auto r =
              proc::run(Context::background(), {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
                                                "-i", set.files[i].string(), "-codec:a", "libmp3lame", "-b:a",
                                                "320k", (out / format("%d.mp3", {i})).string()});
          if (!r.ok()) {
            std::lock_guard l(mu);
            failed = r.err_text.substr(0, 400);
          }
        }
      });
    for (auto& w : workers) w.join();
    const double wall = std::chrono::duration<double>(Clock::now() - began).count();
    state.SetIterationTime(wall);
    if (!failed.empty()) {
      state.SkipWithError(("ffmpeg failed: " + failed).c_str());
      return;
    }
    plain_rate = static_cast<double>(set.files.size()) * 60 / wall;
    state.counters["wall_s"] = wall;
    state.counters["songs_per_min"] = plain_rate;
  }
}
BENCHMARK(BM_PlainTranscode)->Arg(2)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_BatchClean(benchmark::State& state) {
  const int concurrency = static_cast<int>(state.range(0));
  auto& set = songs();
  for (auto _ : state) {
    t::TempDir data;
    t::LocalService svc(data / "service");
    if (auto r = svc.start(); !r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    for (const auto& f : set.files) {
      auto r = svc.control("POST", "/control/lyrics", {{"fileHash", hex_encode(sha256(t::read_text(f)))}, {"text", set.lyrics}});
      if (r.status != 200) {
        state.SkipWithError(r.body.c_str());
        return;
      }
    }
    t::ScopedEnv key("TESSARO_API_KEY", svc.api_key());
    t::ScopedEnv url("TESSARO_API_BASE_URL", svc.url());
    t::ScopedEnv ca("TESSARO_CA_FILE", svc.ca_file().string());
    t::ScopedEnv limit("TESSARO_MAX_SONG_MINUTES", "30");

    std::vector<std::string> argv = {tool().string(), "clean", "--json", "--concurrency", std::to_string(concurrency),
                                     "--output-dir",
                                     (data / "out").string()};
    for (const auto& f : set.files) argv.push_back(f.string());

    // Per file: when each stage began, in arrival order.
    std::map<long, std::vector<std::pair<std::string, Clock::time_point>>> stages;
    std::map<long, Clock::time_point> ended;
    int done = 0, muted = 0;
    const auto began = Clock::now();
    auto result = proc::run_streaming(Context::background(), argv, [&](std::string_view line) {
      auto now = Clock::now();
      auto j = parse_json(line);
      if (!j || !j->is_object()) return;
      std::string event = j->value("event", "");
      long index = j->value("index", 0L);
      if (event == "start") stages[index].emplace_back("starting", now);
      else if (event == "progress") {
        std::string stage = j->value("stage", "");
        if (stage == "finishing") stage = "rendering";
        if (stages[index].empty() || stages[index].back().first != stage) stages[index].emplace_back(stage, now);
      } else if (event == "done" || event == "error") {
        ended[index] = now;
        if (event == "done") {
          ++done;
          muted += j->value("words_muted", 0);
        }
      }
    });
    const double wall = std::chrono::duration<double>(Clock::now() - began).count();
    state.SetIterationTime(wall);
    if (!result.ok() || done != static_cast<int>(set.files.size())) {
      state.SkipWithError(("batch failed: " + result.err_text.substr(0, 400)).c_str());
      return;
    }
    std::map<std::string, double> spent;
    double total = 0;
    for (const auto& [index, list] : stages) {
      for (size_t i = 0; i < list.size(); ++i) {
        auto to = i + 1 < list.size() ? list[i + 1].second : ended[index];
        double s = std::chrono::duration<double>(to - list[i].second).count();
        spent[list[i].first] += s;
        total += s;
      }
    }
    state.counters["wall_s"] = wall;
    state.counters["files"] = done;
    state.counters["songs_per_min"] = done * 60 / wall;
    if (plain_rate > 0) state.counters["plain_ratio"] = done * 60 / wall / plain_rate;
    state.counters["words_muted"] = muted;
    for (const char* stage : {"queued", "transcribing", "rendering"})
      state.counters[std::string(stage) + "_share"] = total > 0 ? spent[stage] / total : 0;
    state.counters["other_share"] =
        total > 0 ? (total - spent["queued"] - spent["transcribing"] - spent["rendering"]) / total : 0;
  }
}
BENCHMARK(BM_BatchClean)->Arg(1)->Arg(2)->Arg(3)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
