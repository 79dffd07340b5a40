/*
 * Spreads one shard's files over a few threads and gathers their results. Workers draw positions
 * from a shared atomic counter, run clean_file on each, and add to the counts under a mutex; they
 * emit without that mutex, so the sink must accept calls from several threads. The word list is
 * fetched separately, by one request whose answer is checked before use.
 */
#include "cli/batch.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "cloud/backend_error.h"
#include "cloud/httpretry.h"

namespace tessaro::cli {

BatchCounts run_batch(const Ctx& ctx, const BatchSetup& setup, const std::vector<std::string>& inputs,
                      const BatchScope& scope) {
  const int total = static_cast<int>(inputs.size());
  std::vector<int> mine;
  for (int i = 0; i < total; ++i)
    if (scope.shard.holds(static_cast<size_t>(i))) mine.push_back(i);
  const int held = static_cast<int>(mine.size());
  std::atomic<int> next{0};
  std::mutex mu;
  BatchCounts counts;
  auto worker = [&] {
    for (;;) {
      // Each position is handed out once; a worker leaves when its draw is past the end of mine.
      int n = next.fetch_add(1);
      if (n >= held) return;
      const int i = mine[static_cast<size_t>(n)];
      // Numbered by place in the whole list: if the shard holds positions 1 and 3 of five inputs,
      // their events say 2 of 5 and 4 of 5.
      FileJob job{i + 1, total, inputs[static_cast<size_t>(i)]};
      bool ok = false;
      int muted = 0;
      // After cancellation the workers keep drawing, so every remaining file still gets its error
      // event and counts as failed.
      if (ctx->done()) {
        BatchProgress p;
        p.event = "error";
        p.index = job.index;
        p.total = total;
        p.file = job.path;
        p.reason = "cancelled";
        p.error = "stopped before starting";
        setup.sink->emit(p);
      } else if (scope.outcomes && setup.options.skip_existing && scope.outcomes->skip_if_finished(job)) {
        ok = true;
      } else {
        ok = clean_file(ctx, setup, job, &muted);
      }
      std::lock_guard l(mu);
      (ok ? counts.succeeded : counts.failed) += 1;
      counts.words_muted += muted;
    }
  };
  // A concurrency of 8 with three files gives 3 workers. The inner max keeps the upper bound at 1
  // for an empty shard, since clamp needs low not above high.
  const int n = std::clamp(setup.options.concurrency, 1, std::max(held, 1));
  std::vector<std::thread> workers;
  // Starts at 1 because the calling thread is itself a worker.
  for (int i = 1; i < n; ++i) workers.emplace_back(worker);
  worker();
  for (auto& t : workers) t.join();

  // After the joins the counts can be read without the lock, and this event follows those of every
  // file.
  BatchProgress p;
  p.event = "batch_complete";
  p.total = total;
  p.succeeded = counts.succeeded;
  p.failed = counts.failed;
  p.total_words_muted = counts.words_muted;
  setup.sink->emit(p);
  return counts;
}

Result<std::vector<std::string>> fetch_word_list(const Ctx& ctx, const Environment& env) {
  auto resp = cloud::httpretry::do_request(
      ctx, {std::chrono::seconds(30), false},
      [&env]() -> Result<cloud::HttpRequest> {
        cloud::HttpRequest req;
        req.url = env.base_url + "/api/protected/words";
        req.headers = {{"X-API-Key", env.api_key}};
        return req;
      },
      {});
  if (!resp) return fail(errorf("could not fetch the word list: %w", {resp.error()}));
  if (resp->status != 200)
    return fail(errorf("could not fetch the word list: %w",
                       {cloud::parse_tessaro_error_body("word list", resp->status, resp->body)}));
  auto doc = parse_json(resp->body);
  if (!doc || !doc->is_object() || !doc->contains("words") || !(*doc)["words"].is_array())
    return fail("could not fetch the word list: the service answered something else than a word list");
  std::vector<std::string> words;
  for (const auto& w : (*doc)["words"]) {
    // An entry may be a plain string or an object with a "word" string; other entries are skipped.
    if (w.is_string()) words.push_back(w.get<std::string>());
    else if (w.is_object() && w.contains("word") && w["word"].is_string()) words.push_back(w["word"].get<std::string>());
  }
  return words;
}

}  // namespace tessaro::cli
