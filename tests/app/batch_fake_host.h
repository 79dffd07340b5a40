#pragma once
// A batch host for the batch run's own tests: records every event and log line, answers the
// tool's location and version as the test sets them, and runs whatever installation the test
// gives it. Fake tools are shell scripts written into a scratch folder.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/batch_host.h"

namespace tessaro::testing {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed at the end.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  // An executable /bin/sh script with this body.
  fs::path script(const std::string& name, const std::string& body) const;

 private:
  fs::path path_;
};

std::string slurp(const fs::path& p);
std::vector<std::string> lines_of(const std::string& text);

struct Event {
  std::string name;
  json payload;
};

class FakeBatchHost : public app::BatchHost {
 public:
  void emit_batch_event(const std::string& name, const json& payload) override;
  void emit(const std::string& name, const json& payload) override;
  void log(std::string_view line) override;
  bool ai_enabled() override { return ai; }
  Result<fs::path> find_tool() override;
  Result<std::string> tool_version(const fs::path& tool) override;
  Result<std::string> install_tool() override;
  std::string default_base_url() override { return "https://default.test"; }
  std::string ai_base_url(const std::string& base_url) override { return base_url + "/ai"; }
  std::string ai_policy(bool exclude_alcohol) override { return exclude_alcohol ? "policy\nno alcohol" : "policy"; }
  std::optional<fs::path> ffmpeg_path() override { return ffmpeg; }

  // What the test sets.
  bool ai = false;
  std::optional<fs::path> tool;  // none: not installed
  std::optional<std::string> version = "cli-v0.2.25 (test build)";  // none: the query fails
  std::function<Result<std::string>()> installer;  // none: every installation fails "offline"
  std::optional<fs::path> ffmpeg;
  // Sending the "cli:batch:stderr" event of this line waits until release().
  std::string hold_line;

  // What happened.
  std::vector<Event> events();
  std::vector<Event> events_named(const std::string& name);
  std::vector<std::string> logs();
  int installs();
  // Waits (up to 20 s) for the exit event of this run and returns its code.
  std::optional<long long> wait_exit(const std::string& run_id);
  // Waits (up to 20 s) until pred holds over the events.
  bool wait_for(const std::function<bool(const std::vector<Event>&)>& pred);
  // Waits (up to 20 s) until the held line is being sent.
  bool wait_held();
  void release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<std::string> logs_;
  int installs_ = 0;
  bool holding_ = false;
  bool released_ = false;
};

// Ids of the live (not zombie) processes whose process group is pgid, from /proc.
std::set<int> group_members(int pgid);
// Waits (up to 10 s) until the group has no member left; true when it has none.
bool group_ends(int pgid);
bool process_alive(int pid);

}  // namespace tessaro::testing
