/*
 * Turns batch events into output, either as one JSON line per event or as text for a person. Both
 * sinks hold a lock for the whole of emit, so events from several workers are not mixed. The
 * readable sink keeps path, stage and live text by file index, because a later event may carry
 * only the index. On a terminal it erases and redraws a block of live lines below the permanent
 * ones.
 */
#include "cli/events.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "base/standard_log.h"
#include "base/text.h"

namespace tessaro::cli {

namespace {

class JsonSink : public EventSink {
 public:
  explicit JsonSink(std::FILE* out) : out_(out) {}
  void emit(const BatchProgress& p) override {
    std::lock_guard l(mu_);
    print_line(out_, batch_progress_line(p));
  }

 private:
  std::FILE* out_;
  std::mutex mu_;
};

std::string base_name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

std::string stage_text(const std::string& stage) {
  if (stage == "queued") return "waiting for a transcription slot";
  if (stage == "preparing_instrumental") return "preparing instrumental";
  if (stage == "song_too_long") return "checking the song's length";
  if (stage == "billing") return "checking the account";
  if (stage == "reading") return "reading the file";
  if (stage == "words") return "fetching the word list";
  if (stage == "output") return "naming the output";
  return stage;
}

// Division rounds down, so 47 percent fills 9 of 20 places (940 / 100) and the bar is full only at
// 100. Clamping keeps both string lengths from going negative.
std::string bar(long long percent) {
  const int width = 20;
  int filled = static_cast<int>(std::clamp(percent, 0LL, 100LL)) * width / 100;
  return "[" + std::string(filled, '#') + std::string(width - filled, '-') + "]";
}

class HumanSink : public EventSink {
 public:
  HumanSink(std::FILE* out, bool terminal) : out_(out), terminal_(terminal) {}

  void emit(const BatchProgress& p) override {
    std::lock_guard l(mu_);
    if (p.event == "meta") {
      line(format("tessaro %s (%s)", {p.version, p.commit}));
      return;
    }
    if (p.event == "batch_complete") {
      clear_live();
      line(format("%d succeeded, %d failed, %d words muted", {p.succeeded, p.failed, p.total_words_muted}));
      return;
    }
    // A progress event's total is its stage's count; the file count comes from "start".
    if (p.event == "start") total_ = p.total;
    // A start event has already set total_ here, so its own count is right. An event without a
    // path uses the one stored at start.
    const std::string head = format("[%d/%d] %s", {p.index, total_, base_name(p.file.empty() ? files_[p.index] : p.file)});
    if (p.event == "start") {
      files_[p.index] = p.file;
      live_[p.index] = "starting";
    } else if (p.event == "progress") {
      std::string state = stage_text(p.stage);
      // A current of 3 and a total of 12 give 25% and five marks; the check on the total also
      // prevents a division by zero.
      if (p.current && p.total > 0) state += " " + bar(*p.current * 100 / p.total) + format(" %d%%", {*p.current * 100 / p.total});
      // A missing entry reads as an empty stage, so a file's first named stage counts as a change.
      bool changed = stages_[p.index] != p.stage;
      stages_[p.index] = p.stage;
      live_[p.index] = state;
      if (!terminal_ && changed) line(head + ": " + stage_text(p.stage));
    } else if (p.event == "instrumental_fallback") {
      note(head + format(": %d words muted instead of replaced by the instrumental (%s)", {p.count, p.reason}));
    } else if (p.event == "done") {
      std::string text = p.output.empty() ? format(": analysed, %d words flagged", {p.flagged_words.size()})
                                          : format(": done, %d words muted -> %s", {p.words_muted, p.output});
      if (p.ai_status == "fallback") text += " (AI review failed, word list used)";
      finish(p.index, head + text);
    } else if (p.event == "skipped") {
      finish(p.index, head + ": skipped, already clean -> " + p.output);
    } else if (p.event == "error") {
      std::string text = head + ": failed";
      if (!p.stage.empty()) text += " while " + stage_text(p.stage);
      text += ": " + p.error;
      if (!p.backend_code.empty()) text += " [" + p.backend_code + "]";
      finish(p.index, text);
    }
    // note leaves the live block erased, so it is drawn again here.
    if (terminal_) draw_live();
  }

 private:
  void line(const std::string& text) { print_line(out_, text); }

  // A permanent line: above the live block on a terminal.
  void note(const std::string& text) {
    if (terminal_) clear_live();
    line(text);
  }

  // The file leaves the live map before note runs, so the redraw at the end of emit no longer
  // shows it.
  void finish(long long index, const std::string& text) {
    live_.erase(index);
    stages_.erase(index);
    note(text);
  }

  // Moves the cursor up by the number of lines last drawn and erases to the end of the screen.
  // With nothing drawn it must return early, since terminals take a move of 0 as 1.
  void clear_live() {
    if (!terminal_ || drawn_ == 0) return;
    std::fprintf(out_, "\x1b[%dA\x1b[J", drawn_);
    drawn_ = 0;
  }

  void draw_live() {
    clear_live();
    for (const auto& [index, state] : live_) {
      std::string text = format("[%d/%d] %s: %s", {index, total_, base_name(files_[index]), state});
      std::fprintf(out_, "\x1b[2K%s\n", text.c_str());
      ++drawn_;
    }
    std::fflush(out_);
  }

  std::FILE* out_;
  bool terminal_;
  // emit holds this for its whole run. The private methods rely on that and must not lock it
  // again, as the mutex is not recursive.
  std::mutex mu_;
  std::map<long long, std::string> files_, live_, stages_;
  int drawn_ = 0;
  long long total_ = 0;
};

}  // namespace

std::unique_ptr<EventSink> json_sink(std::FILE* out) { return std::make_unique<JsonSink>(out); }
std::unique_ptr<EventSink> human_sink(std::FILE* out, bool terminal) { return std::make_unique<HumanSink>(out, terminal); }

}  // namespace tessaro::cli
