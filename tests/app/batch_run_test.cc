// The batch run with small fake tools: the registry and its markers, the command line,
// environment, standard input and word list a start gives the tool, the version gates and the
// upgrade, the relayed stream and exit codes, and aborts, which end the tool's whole process
// group. Built again under ThreadSanitizer for the races (tests/app/tsan).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "app/batch_controller.h"
#include "app/batch_registry.h"
#include "app/batch_stream.h"
#include "batch_fake_host.h"
#include "platform/env.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using app::BatchController;
using app::BatchRegistry;
using app::CLICleanOptions;
using testing::FakeBatchHost;
using testing::ScratchDir;

// Drives BatchController with shell scripts in place of the tool and a fake host that supplies the
// tool's path, version and installer and keeps the events and logs sent to it. A start reserves
// its run ID in the shared registry, may upgrade the tool, then registers the running process; the
// exit event goes out shortly before the run is released, so wait_idle belongs between a finished
// run and the next start. The registry's lock guards the pending and running entries. Tests of the
// registry, job, line reader and exit codes use those parts directly, and the last test lets a
// forked process die.
class BatchRun : public ::testing::Test {
 protected:
  // The tool records its arguments, environment and standard input, then prints one event.
  fs::path recording_tool() {
    // cat returns only when its input is closed, so a run with this tool ends only if the
    // controller closes standard input after the paths. The three files are written before the
    // exit, which makes them complete once wait_exit has returned.
    return dir.script("record", "d=" + dir.path().string() +
                                    "\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > $d/args\nenv > $d/env\n"
                                    "cat > $d/stdin\n"
                                    "echo '{\"event\":\"meta\",\"version\":\"v0.2.25\"}'\n");
  }
  // The default inputs are not in text order, which lets the tests see that paths reach the tool
  // in the order given.
  Result<> start(const std::string& run_id, CLICleanOptions o = {}, std::vector<std::string> inputs = {"/m/b.mp3", "/m/a.mp3"},
                 std::string base_url = "https://cloud.test") {
    return batch.spawn(inputs, "key-1", base_url, o, run_id);
  }
  // The group of the running run (0 when none is registered).
  int running_group() {
    auto held = reg.lock();
    auto& run = reg.running(held);
    return run.job ? run.job->group_id() : 0;
  }
  std::vector<std::string> env_lines() { return testing::lines_of(testing::slurp(dir / "env")); }

  ScratchDir dir;
  BatchRegistry reg;
  FakeBatchHost host;
  // Declared after reg and host and so destroyed before them. Tests change the host's fields after
  // this point, and the next start sees the change.
  BatchController batch{reg, host};
};

TEST(BatchRegistryRules, MarkersAndTheOneExitEvent) {
  BatchRegistry reg;
  ASSERT_TRUE(reg.reserve("r1"));
  EXPECT_EQ(reg.reserve("r2").error().text(), "a batch is already running");
  EXPECT_TRUE(reg.pending_or_running());
  {
    auto held = reg.lock();
    // Moves r1 from pending to the aborted marker in one step, the state of a run aborted before
    // its process exists.
    reg.aborted_pending(held) = std::exchange(reg.pending(held), "");
  }
  // The marker names r1, so the next attempt to reserve r1 is refused once and uses the marker up.
  EXPECT_EQ(reg.reserve("r1").error().text(), "batch was aborted before it started");
  EXPECT_TRUE(reg.reserve("r1")) << "the marker is cleared by the refusal";

  std::vector<json> sent;
  auto send = [&](const std::string& name, const json& p) {
    EXPECT_EQ(name, "cli:batch:exit");
    sent.push_back(p);
  };
  // The first exit for a run wins: code 3 is sent, and the -2 that follows for the same ID is
  // dropped.
  reg.emit_exit("r1", 3, send);
  reg.emit_exit("r1", -2, send);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (json{{"code", 3}, {"runId", "r1"}}));
  reg.clear_pending("r1");
  ASSERT_TRUE(reg.reserve("r2"));
  reg.emit_exit("r1", 0, send);  // a new reservation starts a new set
  EXPECT_EQ(sent.size(), 2u);

  // Clearing the registration for a process that is not the registered one changes nothing.
  auto job = app::CliBatchJob::create();
  ASSERT_TRUE(job);
  platform::SpawnOptions so;
  so.argv = {"/bin/true"};
  auto p1 = platform::Process::spawn(so);
  auto p2 = platform::Process::spawn(so);
  ASSERT_TRUE(p1 && p2);
  std::shared_ptr<platform::Process> registered = std::move(*p1);
  {
    auto held = reg.lock();
    reg.running(held) = {registered, *job, Context::with_cancel(Context::background()), "r2"};
  }
  // The process pointer is what identifies a registration, so a run that finishes late cannot
  // remove the entry of the run that replaced it.
  reg.clear_registration(p2->get());
  EXPECT_TRUE(reg.pending_or_running());
  reg.clear_registration(registered.get());
  {
    auto held = reg.lock();
    EXPECT_EQ(reg.running(held).process, nullptr);
  }
}

TEST(BatchJobRules, TerminateTwiceAndCloseAfterwards) {
  auto job = app::CliBatchJob::create();
  ASSERT_TRUE(job);
  EXPECT_EQ(app::terminate_cli_batch(nullptr).error().text(), "CLI job is not running");
  EXPECT_EQ((*job)->assign(nullptr).error().text(), "CLI process is not running");
  platform::SpawnOptions so;
  // The options name no job, so this process starts outside the job's group, and assigning it
  // afterwards fails.
  so.argv = {"/bin/sleep", "30"};
  auto outside = platform::Process::spawn(so);
  ASSERT_TRUE(outside);
  EXPECT_TRUE((*job)->assign(outside->get()).error().text().starts_with("assign CLI process to job object: "));
  EXPECT_TRUE(app::terminate_cli_batch(job->get()));
  EXPECT_EQ(app::terminate_cli_batch(job->get()).error().text(), "CLI job is already terminated");
  EXPECT_TRUE((*job)->close()) << "closing a closed job does nothing";
}

TEST(BatchLines, SplittingAndTheLengthLimit) {
  // The pieces cover a carriage return, a plain line, an empty line, a line of exactly kMaxLine
  // characters, and a last line without a line feed. The limit itself is already too long:
  // kMaxLine characters are refused.
  std::string data = "a\r\nb\n\n" + std::string(app::LineReader::kMaxLine, 'x') + "\nlast";
  size_t pos = 0;
  app::LineReader reader([&](char* b, size_t n) -> Result<size_t> {
    size_t k = std::min(n, data.size() - pos);
    std::copy_n(data.data() + pos, k, b);
    pos += k;
    return k;
  });
  std::vector<std::string> got;
  for (;;) {
    // next has three outcomes: an error for a line that is too long, an empty optional at the end
    // of input, or a line without its ending.
    auto line = reader.next();
    if (!line) {
      EXPECT_EQ(line.error().text(), "line longer than 1 MiB");
      reader.drain();
      break;
    }
    if (!*line) break;
    got.push_back(**line);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(pos, data.size()) << "everything after the long line is read away";
}

TEST(BatchLines, ExitCodeTable) {
  using platform::ExitStatus;
  struct Case {
    Result<ExitStatus> waited;
    bool cancelled;
    long long code;
  };
  // A normal exit keeps its code even when the run was cancelled, as the third row shows. A signal
  // gives -1. When waiting itself fails there is no status to report, and the cancelled flag
  // decides between -1 and -2.
  const std::vector<Case> cases = {
      {ExitStatus{true, 0, 0}, false, 0},
      {ExitStatus{true, 3, 0}, false, 3},
      {ExitStatus{true, 3, 0}, true, 3},
      {ExitStatus{false, -1, SIGKILL}, true, -1},
      {fail("wait: no child processes"), true, -1},
      {fail("wait: no child processes"), false, -2},
  };
  for (const auto& c : cases) EXPECT_EQ(app::batch_exit_code(c.waited, c.cancelled), c.code);
}

// Every row of the exit-code table from a real (fake) tool.
TEST_F(BatchRun, ExitCodesFromTheTool) {
  struct Row {
    std::string body;
    long long code;
    bool reap;   // the test takes the tool's status away, so waiting for it fails
    bool abort;  // ... and aborts the run
  };
  // In the last two rows the script writes its pid and exits with 4 while a background sleep still
  // holds its output open. That gives the test time to collect the status first, so the
  // controller's own wait fails and the 4 is lost: the result is -2, or -1 with an abort.
  const std::vector<Row> rows = {
      {"exit 0", 0, false, false},
      {"exit 3", 3, false, false},
      {"exit 255", 255, false, false},
      {"kill -9 $$", -1, false, false},
      {"echo $$ > " + (dir / "pid").string() + "\nsleep 1 &\nexit 4", -2, true, false},
      {"echo $$ > " + (dir / "pid").string() + "\nsleep 30 &\nexit 4", -1, true, true},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    fs::remove(dir / "pid");
    host.tool = dir.script("tool" + std::to_string(n), row.body);
    const std::string id = "run-" + std::to_string(n++);
    ASSERT_TRUE(start(id));
    // The shell creates the pid file before echo fills it, so the loop waits for content and not
    // just for the file.
    if (row.reap) {
      while (!fs::exists(dir / "pid") || testing::slurp(dir / "pid").empty()) std::this_thread::sleep_for(5ms);
      int pid = std::stoi(testing::slurp(dir / "pid"));
      int st;
      ASSERT_EQ(::waitpid(pid, &st, 0), pid);
      if (row.abort) {
        ASSERT_TRUE(batch.abort());
      }
    }
    EXPECT_EQ(host.wait_exit(id), row.code);
    batch.wait_idle();
  }
  EXPECT_EQ(host.events_named("cli:batch:exit").size(), rows.size());
}

TEST_F(BatchRun, RelaysLinesAsTheInterfaceReadsThem) {
  host.tool = dir.script("tool", R"(
echo '{"event":"start","index":1,"total":3,"file":"/m/a.mp3","extra":{"x":1}}'
echo '{"event":"progress","index":1,"total":100,"stage":"rendering","current":0}'
echo '   '
echo '  plain text, not JSON  '
echo '{"event":"done","index":1,"total":3,"file":"/m/a.mp3","index":"one"}'
echo '{"event":"done","index":1,"total":3,"file":"/m/a.mp3","output":"/o/a.mp3","words_muted":2,"ai_status":"failed","ai_error":"model exploded","flagged_words":[{"word":"damn","start":1.5,"end":1.75,"confidence":0.5,"kind":"x"}]}'
echo '{"event":"batch_complete","succeeded":0,"failed":2}'
printf '  padded  \n\nno line feed' >&2
exit 0)");
  // Of the seven output lines four are relayed as events. The blank one is dropped, the plain text
  // goes out as an error line, and so does the done record whose repeated index ends up as a
  // string.
  ASSERT_TRUE(start("r"));
  ASSERT_EQ(host.wait_exit("r"), 0);
  std::vector<json> events, errors;
  for (auto& e : host.events_named("cli:batch:event")) events.push_back(e.payload);
  for (auto& e : host.events_named("cli:batch:stderr")) errors.push_back(e.payload["line"]);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], (json{{"event", "start"}, {"index", 1}, {"total", 3}, {"file", "/m/a.mp3"}}));
  EXPECT_EQ(events[1], (json{{"event", "progress"}, {"index", 1}, {"total", 100}, {"stage", "rendering"}, {"current", 0}}));
  // The interface gets a fixed sentence; the tool's own message, model exploded, goes to the log
  // checked at the end.
  EXPECT_EQ(events[2]["ai_error"], "AI review is unavailable right now. Try again later.");
  EXPECT_EQ(events[2]["flagged_words"],
            (json::array({{{"word", "damn"}, {"start", 1.5}, {"end", 1.75}, {"confidence", 0.5}}})));
  // The record had no index or total, and both come out as 0. Its succeeded of 0 is left out while
  // failed stays at 2; the progress event above keeps its current of 0.
  EXPECT_EQ(events[3], (json{{"event", "batch_complete"}, {"index", 0}, {"total", 0}, {"failed", 2}}));
  // Output lines that are not progress records (trimmed) and the error stream (untrimmed, empty
  // lines kept) each keep their order; the two streams are read apart, so they interleave.
  const std::vector<json> from_out = {"plain text, not JSON",
                                      R"({"event":"done","index":1,"total":3,"file":"/m/a.mp3","index":"one"})"};
  const std::vector<json> from_err = {"  padded  ", "", "no line feed"};
  std::vector<json> out_part, err_part;
  // Sorts by content: a line found in from_out counts as output and the rest as error stream,
  // which works because the two expected lists share no line.
  for (auto& e : errors)
    (std::find(from_out.begin(), from_out.end(), e) != from_out.end() ? out_part : err_part).push_back(e);
  EXPECT_EQ(out_part, from_out);
  EXPECT_EQ(err_part, from_err);
  auto logs = host.logs();
  EXPECT_NE(std::find(logs.begin(), logs.end(), "[ai] batch review failed for /m/a.mp3: model exploded"), logs.end());
}

TEST_F(BatchRun, LinesOverOneMebibyteAreDrainedSoTheToolNeverBlocks) {
  // After each long line comes more than a pipe holds; a reader that stopped would leave the
  // tool blocked for ever.
  host.tool = dir.script("tool", R"(
head -c 1100000 /dev/zero | tr '\0' x; echo
head -c 1100000 /dev/zero | tr '\0' y >&2; echo >&2
i=0; while [ $i -lt 3000 ]; do echo '{"event":"progress","index":1,"total":1,"stage":"x"}'; echo "stderr $i" >&2; i=$((i+1)); done
exit 6)");
  // Both long lines are 1100000 bytes, over the limit of 1048576. The 3000 progress lines after
  // the first come to about 159000 bytes, so the tool reaches its exit 6 only if the controller
  // goes on reading.
  ASSERT_TRUE(start("long"));
  ASSERT_EQ(host.wait_exit("long"), 6);
  auto logs = host.logs();
  EXPECT_NE(std::find(logs.begin(), logs.end(), "[pdbg] cli_batch: stdout stream read failed: line longer than 1 MiB"),
            logs.end());
  EXPECT_NE(std::find(logs.begin(), logs.end(), "[pdbg] cli_batch: stderr stream read failed: line longer than 1 MiB"),
            logs.end());
  EXPECT_TRUE(host.events_named("cli:batch:event").empty());
}

TEST_F(BatchRun, CommandLineEnvironmentInputAndWordList) {
  host.tool = recording_tool();
  host.ai = true;
  host.ffmpeg = "/opt/ff/ffmpeg";
  platform::setenv_value("TESSARO_API_KEY", "inherited", true);
  CLICleanOptions o;
  o.output_dir = "/out";
  o.output_suffix = " [clean]";
  o.concurrency = 3;
  o.effect = "beep";
  o.dry_run = true;
  o.language = "en";
  o.bad_words = std::vector<std::string>{"darn", "gosh darn"};
  o.max_song_minutes = 7;
  ASSERT_TRUE(start("full", o));
  ASSERT_EQ(host.wait_exit("full"), 0);
  platform::unsetenv_value("TESSARO_API_KEY");
  auto args = testing::lines_of(testing::slurp(dir / "args"));
  ASSERT_EQ(args.size(), 18u);
  // The full name of the word list is not known beforehand, so it is taken from what the tool
  // recorded and only its prefix is checked.
  const std::string words = args[17];
  EXPECT_EQ(args, (std::vector<std::string>{"clean", "--stdin", "--provider", "tessaro", "--json", "--concurrency", "3",
                                            "--output-dir", "/out", "--output-suffix= [clean]", "--effect", "beep",
                                            "--dry-run", "--language", "en", "--ai-review", "--badwords-file", words}));
  EXPECT_TRUE(fs::path(words).filename().string().starts_with("tessaro-badwords-"));
  EXPECT_FALSE(fs::exists(words)) << "the word list goes once the tool has ended";
  // The paths travel on standard input, one to a line in the order given, and do not appear among
  // the arguments.
  EXPECT_EQ(testing::slurp(dir / "stdin"), "/m/b.mp3\n/m/a.mp3\n");
  auto env = env_lines();
  auto count = [&](const std::string& prefix) {
    return std::count_if(env.begin(), env.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  };
  // The AI address is the base URL with /ai added, and the AI key is the run's key. The song limit
  // goes by environment, not as an argument. Exact counts of 1 catch duplicates.
  for (const char* want : {"TESSARO_API_KEY=key-1", "TESSARO_API_BASE_URL=https://cloud.test",
                           "TESSARO_CLIENT_SOURCE=desktop", "TESSARO_AI_BASE_URL=https://cloud.test/ai",
                           "TESSARO_AI_MODEL=tessaro", "TESSARO_AI_INSTRUCTIONS=policy", "TESSARO_AI_API_KEY=key-1",
                           "TESSARO_MAX_SONG_MINUTES=7", "FFMPEG_PATH=/opt/ff/ffmpeg"})
    EXPECT_EQ(std::count(env.begin(), env.end(), want), 1) << want;
  EXPECT_EQ(count("TESSARO_API_KEY="), 1) << "the inherited key is replaced, not shadowed";
  EXPECT_EQ(host.installs(), 0);
}

TEST_F(BatchRun, PlainOptionsOldToolAndTheAlcoholFreeList) {
  host.tool = recording_tool();
  // Too old for standard input; its upgrade fails, and no feature needs a newer one.
  host.version = "0.2.4";
  CLICleanOptions o;
  o.concurrency = 1;
  // The empty base URL makes the run fall back to the host's default address.
  ASSERT_TRUE(start("old", o, {"/m/b.mp3", "/m/a.mp3"}, ""));
  ASSERT_EQ(host.wait_exit("old"), 0);
  batch.wait_idle();  // the run is released just after its exit event
  EXPECT_EQ(testing::lines_of(testing::slurp(dir / "args")),
            (std::vector<std::string>{"clean", "/m/b.mp3", "/m/a.mp3", "--provider", "tessaro", "--json"}));
  EXPECT_EQ(testing::slurp(dir / "stdin"), "");
  auto env = env_lines();
  EXPECT_EQ(std::count(env.begin(), env.end(), "TESSARO_API_BASE_URL=https://default.test"), 1);
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](auto& l) { return l.starts_with("TESSARO_AI_"); }), 0);
  std::vector<json> status;
  for (auto& e : host.events_named("cli:install:status")) status.push_back(e.payload);
  EXPECT_EQ(status, (std::vector<json>{"Upgrading CLI for batch support...",
                                       "CLI upgrade failed, continuing with installed version: offline"}));

  // Alcohol left out with an empty list: an empty list file; an empty suffix still counts.
  host.version = "cli-v0.2.25";
  o.exclude_alcohol_references = true;
  o.bad_words = std::vector<std::string>{};
  o.output_suffix = "";
  ASSERT_TRUE(start("empty-list", o));
  ASSERT_EQ(host.wait_exit("empty-list"), 0);
  auto args = testing::lines_of(testing::slurp(dir / "args"));
  ASSERT_EQ(args.size(), 8u);
  EXPECT_EQ(args[5], "--output-suffix=");
  EXPECT_EQ(args[6], "--badwords-file");
  batch.wait_idle();

  // Alcohol left out but no list to leave it out of.
  o.bad_words.reset();
  // A missing list is not the same as an empty one: the empty list above started, while this start
  // is refused.
  EXPECT_EQ(start("no-list", o).error().text(), "the word list without alcohol references is unavailable");
  EXPECT_EQ(host.wait_exit("no-list"), -2);
}

TEST_F(BatchRun, RefusalsEachSendTheirExit) {
  host.tool = recording_tool();
  CLICleanOptions bad_effect;
  // The quote inside the value shows that the error text escapes what it quotes.
  bad_effect.effect = "explode\"";
  struct Case {
    std::vector<std::string> inputs;
    std::string key;
    CLICleanOptions options;
    std::string run_id, text;
  };
  const std::vector<Case> cases = {
      {{}, "k", {}, "c1", "no input files provided"},
      {{"/a.mp3"}, "", {}, "c2", "Tessaro API key is required"},
      {{"/a.mp3"}, "k", bad_effect, "c3", "unsupported batch effect \"explode\\\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(batch.spawn(c.inputs, c.key, "", c.options, c.run_id).error().text(), c.text);
    EXPECT_EQ(host.wait_exit(c.run_id), -2);
  }
  host.tool.reset();
  EXPECT_EQ(start("c4").error().text(), "CLI not installed. Click 'Install Tessaro CLI' in Settings first.");
  EXPECT_EQ(host.wait_exit("c4"), -2);
  EXPECT_FALSE(reg.pending_or_running());
  auto logs = host.logs();
  EXPECT_NE(std::find(logs.begin(), logs.end(), "[pdbg] cli_batch: batch spawn failed runId=c2: Tessaro API key is required"),
            logs.end());
}

TEST_F(BatchRun, VersionGatesAndUpgrades) {
  const fs::path first = recording_tool();
  const fs::path upgraded = dir.script("upgraded", "exit 0");
  struct Case {
    std::string name;
    std::optional<std::string> version;
    bool ai;
    std::string effect;
    std::optional<std::string> installed;  // none: the upgrade fails
    bool found_after = true;
    std::string error;  // empty: starts
    int installs;
  };
  // The cli-v prefix and the build note do not count, so the first row is 0.2.25 and needs no
  // upgrade, while 0.2.24 gets one even with no feature asked for. After the upgrade a requested
  // feature still checks its own minimum: 0.2.19 is below the 0.2.20 that instrumental needs.
  const std::vector<Case> cases = {
      {"build note passes every gate", "cli-v0.2.25 (abc1234)", true, "instrumental", std::nullopt, true, "", 0},
      {"0.2.24 is upgraded first", "0.2.24", false, "", "cli-v0.2.25 (new)", true, "", 1},
      {"a failing query upgrades", std::nullopt, false, "", "v0.2.26", true, "", 1},
      {"AI review gate, upgrade fails", "0.2.11", true, "", std::nullopt, true,
       "AI review requires CLI 0.2.12 or newer, and the upgrade failed: offline", 1},
      {"upgrade still too old", "0.2.19", false, "instrumental", "0.2.19", true,
       "Instrumental requires CLI 0.2.20 or newer", 1},
      {"upgraded tool gone", "0.2.1", false, "", "0.2.30", false, "could not locate the upgraded CLI", 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBatchHost h;
    BatchRegistry r;
    BatchController b(r, h);
    h.tool = first;
    h.version = c.version;
    h.ai = c.ai;
    // Without an installer of its own the host's upgrade fails with offline, the text in the
    // fourth row's error.
    if (c.installed)
      h.installer = [&h, &c, upgraded]() -> Result<std::string> {
        // The upgrade changes which tool the host finds, so the controller has to look the tool up
        // again afterwards; the last row makes that lookup fail.
        h.tool = c.found_after ? std::optional<fs::path>(upgraded) : std::nullopt;
        return *c.installed;
      };
    CLICleanOptions o;
    o.effect = c.effect;
    const std::string id = "g" + std::to_string(n++);
    auto started = b.spawn({"/a.mp3"}, "k", "", o, id);
    EXPECT_EQ(started ? "" : started.error().text(), c.error);
    EXPECT_EQ(h.wait_exit(id), c.error.empty() ? 0 : -2);
    EXPECT_EQ(h.installs(), c.installs);
  }
}

// A tool that starts grandchildren, each in the tool's group, and waits.
fs::path family_tool(const ScratchDir& dir) {
  // The meta event is printed after both background children have been started, so a test that
  // waits for it finds the family complete. The last sleep keeps the tool itself alive.
  return dir.script("family", "sleep 30 &\necho $! > " + (dir / "kids").string() +
                                  "\nsh -c 'sleep 30' &\necho $! >> " + (dir / "kids").string() +
                                  "\necho '{\"event\":\"meta\"}'\nsleep 30\n");
}

TEST_F(BatchRun, AbortEndsTheWholeGroupAndANewStartWorks) {
  host.tool = family_tool(dir);
  ASSERT_TRUE(start("a1"));
  ASSERT_TRUE(host.wait_for([](auto& evs) { return !evs.empty(); }));
  const int group = running_group();
  ASSERT_GT(group, 0);
  EXPECT_GE(testing::group_members(group).size(), 4u) << "keeper, tool and two grandchildren";
  EXPECT_EQ(start("a2").error().text(), "a batch is already running");
  EXPECT_EQ(host.wait_exit("a2"), -2);
  ASSERT_TRUE(batch.abort());
  EXPECT_EQ(host.wait_exit("a1"), -1);
  EXPECT_TRUE(testing::group_ends(group)) << "left: " << testing::group_members(group).size();
  batch.wait_idle();
  EXPECT_EQ(host.events_named("cli:batch:exit").size(), 2u);
  EXPECT_TRUE(batch.abort()) << "nothing to abort is no error";

  host.tool = recording_tool();
  ASSERT_TRUE(start("a3"));
  EXPECT_EQ(host.wait_exit("a3"), 0);
}

TEST_F(BatchRun, AbortTwice) {
  // The run stays registered after the first abort while its error reader is held up.
  host.tool = dir.script("tool", "echo hold >&2\nsleep 30");
  host.hold_line = "hold";
  ASSERT_TRUE(start("t"));
  // Waiting until the reader is stuck on the hold line makes sure that the first abort cannot
  // finish the run.
  ASSERT_TRUE(host.wait_held());
  ASSERT_TRUE(batch.abort());
  auto second = batch.abort();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "CLI job is already terminated");
  // Must come before wait_idle, which would otherwise wait for a reader that stays held.
  host.release();
  batch.wait_idle();
  auto exits = host.events_named("cli:batch:exit");
  ASSERT_EQ(exits.size(), 1u) << "one exit event per run";
  // The code is -2 and not -1: the failed second abort reports first, while the reader is held,
  // and the run's own exit is then dropped as a second one for the same ID.
  EXPECT_EQ(exits[0].payload, (json{{"code", -2}, {"runId", "t"}}));
  auto logs = host.logs();
  EXPECT_NE(std::find(logs.begin(), logs.end(), "[pdbg] cli_batch: batch abort failed: CLI job is already terminated"),
            logs.end());
}

TEST_F(BatchRun, ConcurrentStartsLetOneRun) {
  // The sleep keeps the winner's run registered while the other starts try.
  host.tool = dir.script("tool", "sleep 0.3");
  constexpr int kStarts = 6;
  std::vector<std::future<Result<>>> calls;
  // The threads spin on this flag so that their starts fall together, not in the order they were
  // created.
  std::atomic<bool> go{false};
  for (int i = 0; i < kStarts; ++i)
    calls.push_back(std::async(std::launch::async, [&, i] {
      while (!go.load()) std::this_thread::yield();
      return start("c" + std::to_string(i));
    }));
  go = true;
  int started = 0;
  for (int i = 0; i < kStarts; ++i) {
    auto r = calls[i].get();
    if (r) ++started;
    else EXPECT_EQ(r.error().text(), "a batch is already running");
    EXPECT_EQ(host.wait_exit("c" + std::to_string(i)), r ? 0 : -2);
  }
  EXPECT_EQ(started, 1);
  batch.wait_idle();
  EXPECT_FALSE(reg.pending_or_running());
}

TEST_F(BatchRun, AbortDuringTheUpgradeDownload) {
  host.tool = dir.script("tool", "touch " + (dir / "ran").string());
  host.version = "0.2.1";
  std::promise<void> downloading, finish;
  auto finished = finish.get_future().share();
  // Tells the test that the download is under way, then blocks, which holds the start between its
  // reservation and its process.
  host.installer = [&]() -> Result<std::string> {
    downloading.set_value();
    finished.wait();
    return std::string("0.2.25");
  };
  auto call = std::async(std::launch::async, [&] { return start("u"); });
  downloading.get_future().wait();
  EXPECT_TRUE(reg.pending_or_running());
  EXPECT_EQ(start("other").error().text(), "a batch is already running");
  ASSERT_TRUE(batch.abort()) << "a pending run is marked, not failed";
  finish.set_value();
  // The start finds the abort marker after the download and gives up before starting the upgraded
  // tool.
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "batch was aborted before it started");
  EXPECT_EQ(host.wait_exit("u"), -2);
  EXPECT_FALSE(fs::exists(dir / "ran")) << "no process was started";
  EXPECT_FALSE(reg.pending_or_running());
  host.installer = nullptr;
  host.version = "0.2.25";
  ASSERT_TRUE(start("u2"));
  EXPECT_EQ(host.wait_exit("u2"), 0);
}

// The editor dying (here: killed outright, so no clean-up of ours runs) takes the tool and
// everything it started with it.
TEST(BatchCrash, KillingTheEditorEndsTheGroup) {
  // A plain fork, so the dying editor writes where this test reads.
  GTEST_FLAG_SET(death_test_style, "fast");
  ScratchDir dir;
  const fs::path tool = family_tool(dir);
  const fs::path group_file = dir / "group";
  // The braces run in the forked child. A failed spawn leaves with code 1, which does not match
  // the expected signal and so fails the test. The group file's stream is a temporary, closed at
  // the end of its statement, so the number is written before SIGKILL strikes.
  EXPECT_EXIT(
      {
        // The death test's own status pipe must not reach the tool's family, or this test
        // would wait for them to end by themselves.
        for (int fd = 3; fd < 1024; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        BatchRegistry reg;
        FakeBatchHost host;
        host.tool = tool;
        auto* batch = new BatchController(reg, host);  // never destroyed: the process dies
        if (!batch->spawn({"/a.mp3"}, "k", "", {}, "crash")) std::_Exit(1);
        host.wait_for([](auto& evs) { return !evs.empty(); });
        {
          auto held = reg.lock();
          std::ofstream(group_file) << reg.running(held).job->group_id();
        }
        ::raise(SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  const int group = std::stoi(testing::slurp(group_file));
  EXPECT_TRUE(testing::group_ends(group)) << "left: " << testing::group_members(group).size();
}

}  // namespace
}  // namespace tessaro
