// In-memory counters of edited words; never saved.
#include <algorithm>

#include "app/app.h"

namespace tessaro::app {

void App::CollectStats(std::string word, bool edited) {
  std::lock_guard lock(stats_mu_);
  // The word itself is counted either way, so word_counts can add up to more than
  // edited_words_count.
  if (edited) ++stats_.edited_words_count;
  ++stats_.word_counts[word];
}

Stats App::GetStats() {
  std::lock_guard lock(stats_mu_);
  return stats_;
}

std::vector<WordStats> App::GetWordStats() {
  std::vector<WordStats> out;
  {
    std::lock_guard lock(stats_mu_);
    for (const auto& [word, count] : stats_.word_counts) out.push_back({word, count});
  }
  // Runs on the copy, after the lock is released. The map yields words in sorted order and the
  // sort is stable, so words with equal counts stay in that order.
  std::stable_sort(out.begin(), out.end(), [](const WordStats& a, const WordStats& b) { return a.count > b.count; });
  return out;
}

}  // namespace tessaro::app
