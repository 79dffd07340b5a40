// Speed of the local service: alignment and open decoding against real time, and how fast
// status polls are answered while 50 clients poll at once. Run by hand:
//   build/bench/localcloud/localcloud_bench
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "local_service.h"
#include "localcloud/engines/audio.h"
#include "localcloud/engines/speech.h"
#include "spoken_song.h"
#include "support/test_support.h"

namespace {

using namespace tessaro;
using namespace tessaro::localcloud;
namespace t = tessaro::testing;

// Model directory handed to every SpeechEngine created here, so the speech benchmarks need the
// PocketSphinx US English model installed at this path.
const char* kModel = "/usr/share/pocketsphinx/model/en-us";

// One verse is 217 characters and 42 words; both song fixtures repeat it whole until their text
// reaches a minimum length. The trailing space keeps the last word of one copy apart from the
// first of the next.
const char* kVerse =
    "we walk along the river when the morning light is golden and the city slowly wakes beneath a silver sky "
    "the trains are running early and the windows catch the sun we carry all our worries down to where the "
    "water runs ";

// Four minutes of continuous speech over the music bed, with its lyrics.
struct FourMinuteSong {
  t::TempDir dir;
  std::string lyrics;
  std::vector<int16_t> pcm;
  // Twenty verses reach 4340 characters, or 840 words. At the nominal 150 words a minute that is
  // 336 s of speech, more than the 240 s kept by atrim, so the voice runs right up to the cut.
  FourMinuteSong() {
    while (lyrics.size() < 4200) lyrics += kVerse;
    if (auto w = write_file(dir / "lyrics.txt", lyrics); !w) {
      std::fprintf(stderr, "%s\n", w.error().text().c_str());
      std::abort();
    }
    t::run_ok({"espeak-ng", "-v", "en-us", "-s", "150", "-f", (dir / "lyrics.txt").string(), "-w", (dir / "voice.wav").string()});
    t::make_bed(dir / "bed.wav", 250, 0.3);
    // The mono voice is copied to both stereo channels before mixing, and normalize=0 adds the bed
    // without scaling either input down.
    t::ffmpeg({"-i", (dir / "voice.wav").string(), "-i", (dir / "bed.wav").string(), "-filter_complex",
               "[0]aresample=44100,pan=stereo|c0=c0|c1=c0[v];[v][1]amix=inputs=2:normalize=0:duration=first,atrim=0:240",
               (dir / "song.mp3").string()});
    pcm = *decode_for_speech(Context::background(), dir / "song.mp3");
  }
};

// Built on the first call and then shared by the alignment and open-decode benchmarks. Both call
// it before their timing loop, so synthesis and mixing stay out of the measured time.
FourMinuteSong& song() {
  static FourMinuteSong s;
  return s;
}

// About four minutes sung phrase by phrase, with every word's true start known.
struct TimedSong {
  t::TempDir dir;
  std::vector<std::string> words;
  t::SpokenSong song;
  std::vector<int16_t> pcm;
  // Nine verses (1953 characters) pass the 1900 mark. The same word list goes to the song maker
  // and later to align, which is what lets results be compared with song.starts by index.
  TimedSong() {
    std::string text;
    while (text.size() < 1900) text += kVerse;
    words = lyric_words(text);
    song = t::make_long_spoken_song(dir.path(), dir / "song.mp3", words, 0.3);
    pcm = *decode_for_speech(Context::background(), dir / "song.mp3");
  }
};

// Measures accuracy as well as speed: each aligned start is held against the start recorded when
// the song was made.
void BM_AlignTimedFourMinuteSong(benchmark::State& state) {
  static TimedSong s;
  auto engine = std::move(*SpeechEngine::create(kModel, false));
  const double audio = static_cast<double>(s.pcm.size()) / kSpeechRate;
  size_t confident = 0, close = 0;
  for (auto _ : state) {
    // Noise goes into a fresh copy, so the second iteration does not align audio that was already
    // masked by the first. Copying and masking both count in the measured time.
    auto pcm = s.pcm;
    add_masking_noise(pcm);
    auto r = engine->align(pcm, s.words);
    if (!r) return state.SkipWithError(r.error().text().c_str());
    // Reset on every iteration, so the counters describe the last alignment and not the sum of
    // both.
    confident = close = 0;
    for (size_t i = 0; i < r->words.size(); ++i) {
      confident += r->words[i].needs_review ? 0 : 1;
      // Off by 150 ms or less in either direction counts: for a true start of 12.00 s, 12.14 s
      // passes and 12.16 s does not.
      close += std::abs(r->words[i].start - s.song.starts[i]) <= 0.150 ? 1 : 0;
    }
  }
  state.counters["audio_seconds"] = audio;
  // The inverted rate gives processing seconds per second of audio, so lower is faster: two
  // iterations over 240 s of audio taking 60 s in total give 60 / 480 = 0.125.
  state.counters["realtime_factor"] =
      benchmark::Counter(audio, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["words"] = static_cast<double>(s.words.size());
  state.counters["words_confident"] = static_cast<double>(confident);
  state.counters["words_within_150ms"] = static_cast<double>(close);
}
BENCHMARK(BM_AlignTimedFourMinuteSong)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

// No true word times exist for this song, so it reports how many words the engine placed or was
// confident of, not how close they are.
void BM_AlignFourMinuteSong(benchmark::State& state) {
  auto& s = song();
  auto engine = std::move(*SpeechEngine::create(kModel, false));
  const auto words = lyric_words(s.lyrics);
  const double audio = static_cast<double>(s.pcm.size()) / kSpeechRate;
  size_t placed = 0, confident = 0;
  for (auto _ : state) {
    auto pcm = s.pcm;
    add_masking_noise(pcm);
    auto r = engine->align(pcm, words);
    // SkipWithError marks the run as failed but does not leave the loop body, hence the checks of
    // r in the next two statements.
    if (!r) state.SkipWithError(r.error().text().c_str());
    confident = r ? static_cast<size_t>(std::count_if(r->words.begin(), r->words.end(), [](auto& w) { return !w.needs_review; })) : 0;
    // Unplaced words are recognised by the exact text of the reason. If the engine's wording
    // changes, they would all be counted as placed.
    placed = r ? static_cast<size_t>(std::count_if(r->words.begin(), r->words.end(),
                                                   [](auto& w) { return w.review_reason != "word not placed in the audio"; }))
               : 0;
  }
  state.counters["audio_seconds"] = audio;
  state.counters["realtime_factor"] =
      benchmark::Counter(audio, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["words"] = static_cast<double>(words.size());
  state.counters["words_confident"] = static_cast<double>(confident);
  state.counters["words_placed"] = static_cast<double>(placed);
}
BENCHMARK(BM_AlignFourMinuteSong)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

void BM_OpenDecodeOneMinute(benchmark::State& state) {
  auto& s = song();
  auto engine = std::move(*SpeechEngine::create(kModel, true));
  // Needs at least 60 s of decoded audio, which the 240 s song provides; the 60.0 in the rate
  // below must match this length.
  std::vector<int16_t> minute(s.pcm.begin(), s.pcm.begin() + 60 * kSpeechRate);
  size_t n = 0;
  for (auto _ : state) {
    auto pcm = minute;
    add_masking_noise(pcm);
    auto r = engine->decode_open(pcm);
    if (!r) state.SkipWithError(r.error().text().c_str());
    n = r ? r->words.size() : 0;
  }
  state.counters["realtime_factor"] =
      benchmark::Counter(60.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["words"] = static_cast<double>(n);
}
BENCHMARK(BM_OpenDecodeOneMinute)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

// Discards the response body. Returning the full byte count tells libcurl that the data was
// consumed; a smaller number would abort the transfer.
size_t sink(char*, size_t size, size_t n, void*) { return size * n; }

void BM_StatusPolls50Clients(benchmark::State& state) {
  t::TempDir dir;
  t::LocalService svc(dir / "data");
  if (auto r = svc.start(); !r) return state.SkipWithError(r.error().text().c_str());
  const std::string key = svc.api_key();
  // One finished job to poll: a scripted result, so no recogniser time is measured here.
  svc.control("POST", "/control/faults", {{"endpoint", "job"}, {"kind", "result"}, {"resultText", "x"},
                                          {"words", json::array({{{"word", "x"}, {"start", 0}, {"end", 1}, {"confidence", 1}}})}});
  t::make_bed(dir / "a.mp3", 2, 0.3);
  const std::string bytes = *read_file(dir / "a.mp3");
  // Size and hash are taken from the same bytes that are uploaded below. The reply supplies both
  // the upload address and the uploadId that the start request needs.
  json prep = {{"fileName", "a.mp3"}, {"contentType", "audio/mpeg"}, {"sizeBytes", bytes.size()},
               {"file_hash", hex_encode(sha256(bytes))}, {"waitForCapacity", true}};
  auto p = svc.api("POST", "/api/protected/transcribe/prepare", key, prep).json_body();
  svc.put(p["uploadUrl"].get<std::string>(), "audio/mpeg", bytes);
  auto job = svc.api("POST", "/api/protected/transcribe/start", key,
                     {{"uploadId", p["uploadId"]}, {"clientSource", "cli"}, {"modelId", "scribe_v2"}, {"languageCode", "en"},
                      {"diarize", false}, {"tagAudioEvents", true}})
                 .json_body()
                 .value("jobId", "");
  const std::string url = svc.url() + "/api/protected/transcribe/status?jobId=" + job;

  constexpr int kClients = 50, kPolls = 40;
  std::vector<double> all;
  std::atomic<int> errors{0};
  for (auto _ : state) {
    // One latency list per client, sized before the threads start, so each thread appends to its
    // own without a lock. They are merged only after the join.
    std::vector<std::vector<double>> per(kClients);
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
      threads.emplace_back([&, c] {
        // Each thread owns its handle, since an easy handle must not be used by two threads at
        // once. Keeping it for all 40 polls lets libcurl reuse the connection.
        CURL* h = curl_easy_init();
        curl_slist* hdr = curl_slist_append(nullptr, ("X-API-Key: " + key).c_str());
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_CAINFO, svc.ca_file().c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdr);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, sink);
        // Keeps libcurl from using signals for timeouts, which is unsuitable in a process with
        // many threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
        for (int i = 0; i < kPolls; ++i) {
          auto t0 = std::chrono::steady_clock::now();
          long code = 0;
          if (curl_easy_perform(h) != CURLE_OK) ++errors;
          curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
          if (code != 200) ++errors;
          // Failed polls are timed too, so read the percentiles together with the error counter.
          per[c].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
        curl_slist_free_all(hdr);
        curl_easy_cleanup(h);
      });
    }
    for (auto& th : threads) th.join();
    // Samples pile up over the iterations: 3 x 50 clients x 40 polls = 6000.
    for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  }
  std::sort(all.begin(), all.end());
  // Relies on the sort above. With 6000 samples, q = 0.50 picks index 3000; the min keeps the
  // index inside the list for q near 1.
  auto pct = [&](double q) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<size_t>(q * all.size()))]; };
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p95_ms"] = pct(0.95);
  state.counters["p99_ms"] = pct(0.99);
  state.counters["max_ms"] = all.empty() ? 0 : all.back();
  state.counters["errors"] = errors.load();
  state.counters["polls"] = static_cast<double>(all.size());
}
// The reported time is that of a whole burst of 2000 polls, including starting and joining the
// threads; the latency of single polls is in the counters.
BENCHMARK(BM_StatusPolls50Clients)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
