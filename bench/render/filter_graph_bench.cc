// Building the filter graph for a long song with many edited words.
#include <benchmark/benchmark.h>

#include "render/filter_graph.h"

namespace {

using namespace tessaro;

std::vector<effects::ReducedWord> mixed_words(int n) {
  const char* actions[] = {"beep", "mute", "scratch", "white_noise", "repeat", "lowpass", "reverse", "", "repeat"};
  std::vector<effects::ReducedWord> words;
  // Words start 0.4 s apart and last 0.1 s, so they stay sorted and disjoint: i = 2 gives 1.8 to
  // 1.9.
  for (int i = 0; i < n; ++i) words.push_back({1 + 0.4 * i, 1 + 0.4 * i + 0.1, actions[i % 9]});
  return words;
}

void BM_BuildGraph(benchmark::State& state) {
  auto words = mixed_words(int(state.range(0)));
  std::vector<double> gains(words.size(), 0.8);
  // For 1000 words this gives 410, past the last word's end at 400.7.
  auto plan = effects::new_repeat_plan(std::nullopt, 120, 0.4 * double(words.size()) + 10);
  render::GraphOptions o;
  o.form = state.range(1) ? render::GraphForm::Core : render::GraphForm::Editor;
  o.scratch_in_use = true;
  // Only the graph build is timed; the inputs above are made once and reused.
  for (auto _ : state) {
    auto g = render::build_filter_graph(words, gains, plan, o);
    benchmark::DoNotOptimize(g.text.data());
  }
}
// The second argument picks the form: 0 is Editor, 1 is Core.
BENCHMARK(BM_BuildGraph)->Args({1000, 0})->Args({1000, 1})->Args({100, 0})->Unit(benchmark::kMillisecond);

}  // namespace
