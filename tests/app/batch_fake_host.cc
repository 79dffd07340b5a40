/*
 * Provides the scratch folder, recording host and process checks that batch run tests lean on.
 * Calls from the run append events and logs under one mutex, and new events wake the test through
 * a shared condition variable. A test can also freeze the run at a chosen stderr line: wait_held()
 * returns once that line is being sent, and release() lets it go on.
 */
#include "batch_fake_host.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace tessaro::testing {

using namespace std::chrono_literals;

ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "batch-run-test-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so pattern holds the real folder name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path ScratchDir::script(const std::string& name, const std::string& body) const {
  fs::path p = path_ / name;
  // The temporary stream closes at the end of this statement; a script still open for writing
  // could fail to execute with "text file busy".
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

void FakeBatchHost::emit_batch_event(const std::string& name, const json& payload) {
  std::unique_lock l(mu_);
  if (name == "cli:batch:stderr" && !hold_line.empty() && payload.value("line", "") == hold_line) {
    holding_ = true;
    cv_.notify_all();
    // Waiting gives up mu_, so the test can still read events and call release(). The held event
    // is recorded only after that, and since released_ stays true, later copies of the line pass
    // straight through.
    cv_.wait(l, [this] { return released_; });
  }
  events_.push_back({name, payload});
  cv_.notify_all();
}

void FakeBatchHost::emit(const std::string& name, const json& payload) {
  std::lock_guard l(mu_);
  events_.push_back({name, payload});
  cv_.notify_all();
}

void FakeBatchHost::log(std::string_view line) {
  std::lock_guard l(mu_);
  logs_.emplace_back(line);
}

Result<fs::path> FakeBatchHost::find_tool() {
  std::lock_guard l(mu_);
  if (!tool) return fail("CLI not installed (searched nowhere)");
  return *tool;
}

Result<std::string> FakeBatchHost::tool_version(const fs::path&) {
  std::lock_guard l(mu_);
  if (!version) return fail("exit status 1");
  return *version;
}

Result<std::string> FakeBatchHost::install_tool() {
  std::function<Result<std::string>()> run;
  {
    std::lock_guard l(mu_);
    ++installs_;
    run = installer;
  }
  // The installer runs on a copy, outside the lock, so it may block or call back into this host
  // without deadlock. The attempt is counted even when none is set.
  if (!run) return fail("offline");
  return run();
}

std::vector<Event> FakeBatchHost::events() {
  std::lock_guard l(mu_);
  return events_;
}

std::vector<Event> FakeBatchHost::events_named(const std::string& name) {
  std::vector<Event> out;
  // events() takes mu_ itself and returns a copy, so this method must not hold the lock.
  for (auto& e : events())
    if (e.name == name) out.push_back(e);
  return out;
}

std::vector<std::string> FakeBatchHost::logs() {
  std::lock_guard l(mu_);
  return logs_;
}

int FakeBatchHost::installs() {
  std::lock_guard l(mu_);
  return installs_;
}

bool FakeBatchHost::wait_for(const std::function<bool(const std::vector<Event>&)>& pred) {
  std::unique_lock l(mu_);
  // pred runs with mu_ held, so it must read only the vector it is given; calling events() or
  // logs() from it would deadlock. On timeout the result is pred's final answer.
  return cv_.wait_for(l, 20s, [&] { return pred(events_); });
}

std::optional<long long> FakeBatchHost::wait_exit(const std::string& run_id) {
  std::optional<long long> code;
  wait_for([&](const std::vector<Event>& evs) {
    for (const auto& e : evs)
      if (e.name == "cli:batch:exit" && e.payload.value("runId", "") == run_id) {
        code = e.payload["code"].get<long long>();
        return true;
      }
    return false;
  });
  // Still empty if no exit event for this run came in time.
  return code;
}

bool FakeBatchHost::wait_held() {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, 20s, [this] { return holding_; });
}

void FakeBatchHost::release() {
  std::lock_guard l(mu_);
  released_ = true;
  cv_.notify_all();
}

std::set<int> group_members(int pgid) {
  std::set<int> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may vanish after being listed; slurp then gives an empty string, which has no ")"
    // and is skipped. For "12 (a b) S 1 12", the text after the bracket yields state S, parent 1
    // and group 12.
    std::string stat = slurp(entry.path() / "stat");
    // pid (comm) state ppid pgrp ...: comm may hold spaces, so read after its ")".
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::stringstream rest(stat.substr(close + 1));
    std::string state;
    int ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    // A zombie has already died; only its parent's reaping is left.
    if (pgrp == pgid && state != "Z") out.insert(std::stoi(name));
  }
  return out;
}

bool group_ends(int pgid) {
  for (int i = 0; i < 1000; ++i) {
    if (group_members(pgid).empty()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Signal 0 only tests that the process exists. Unlike group_members, this counts a zombie until
// its parent reaps it.
bool process_alive(int pid) { return ::kill(pid, 0) == 0; }

}  // namespace tessaro::testing
