// The batch tool spread over many processes, as a cluster runs it: shards of one list run at
// once against the real local service, a shard killed and run again with --skip-existing, the
// schedulers' variables behind --shard auto, and the report checked against the outputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "base/crypto.h"
#include "base/text.h"
#include "local_service.h"
#include "platform/process.h"
#include "proc/subprocess.h"
#include "spoken_song.h"
#include "support/test_support.h"
#include "tool_events.h"

// POSIX leaves this declaration to the program; environment() walks the array up to its null end.
extern char** environ;

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using testing::ToolEvent;
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Every song says "damn" here, so every output has one muted span.
constexpr double kWordStart = 0.8, kWordEnd = 1.2;

// One finished run of the tool: the raw process result, and the events decoded from its standard
// output.
struct ToolRun {
  proc::CommandResult result;
  std::vector<ToolEvent> events;
  // The code is read out of the error's text: "exit status 2" loses its first 12 characters and
  // gives 2. Any other error gives -1, which matches none of the codes expected here.
  int exit_code() const {
    if (!result.error) return 0;
    const std::string& t = result.error->text();
    return t.starts_with("exit status ") ? std::stoi(t.substr(12)) : -1;
  }
  std::vector<ToolEvent> of(const std::string& name) const {
    std::vector<ToolEvent> out;
    for (const auto& e : events)
      if (e.event == name) out.push_back(e);
    return out;
  }
  // A set hides repeats, so a test that must catch a song done twice counts the events from of()
  // instead.
  std::set<long> indexes(const std::string& name) const {
    std::set<long> out;
    for (const auto& e : of(name)) out.insert(e.index);
    return out;
  }
};

// Level of interleaved stereo between two times in seconds, at 44100 frames a second: 0.5 s is
// frame 22050, sample 44100. The start is held at 0 and the end at the buffer's size. An empty
// range gives 0, which reads as silence, so a check for silence means something only inside the
// song.
double rms(const std::vector<float>& stereo, double from, double to) {
  const size_t a = static_cast<size_t>(std::max(0.0, from) * 44100) * 2;
  const size_t b = std::min(stereo.size(), static_cast<size_t>(to * 44100) * 2);
  double sum = 0;
  for (size_t i = a; i < b; ++i) sum += static_cast<double>(stereo[i]) * stereo[i];
  return b > a ? std::sqrt(sum / static_cast<double>(b - a)) : 0;
}

// One JSON value per line; a line that does not parse, a blank one included, throws and fails the
// test.
std::vector<json> json_lines(const fs::path& p) {
  std::vector<json> out;
  std::istringstream in(testing::read_text(p));
  std::string line;
  while (std::getline(in, line)) out.push_back(json::parse(line));
  return out;
}

class ScaleOut : public testing::LocalServiceTest {
 protected:
  // The two directories made here are the ones environment() hands to the tool as TMPDIR and HOME.
  void SetUp() override {
    LocalServiceTest::SetUp();
    fs::create_directories(tmp / "scratch");
    fs::create_directories(tmp / "home");
    // Every song transcribes to these words, each one a charged job (a scripted answer is never
    // served from the service's cache).
    json words =
        json::array({{{"word", "hello"}, {"start", 0.2}, {"end", 0.6}, {"confidence", 0.9}},
                     {{"word", "damn"}, {"start", kWordStart}, {"end", kWordEnd}, {"confidence", 0.8}},
                     {{"word", "world"}, {"start", 1.4}, {"end", 1.8}, {"confidence", 0.9}}});
    auto r = svc->control("POST", "/control/faults",
                          {{"endpoint", "job"},
                           {"kind", "result"},
                           {"resultText", "hello damn world"},
                           {"words", words},
                           {"count", 1000}});
    ASSERT_EQ(r.status, 200) << r.body;
    // The limit is raised well above the handful of songs a test uses, so charges can be counted
    // without meeting it.
    r = svc->control("POST", "/control/plan", {{"dailySongLimit", 1000}});
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // Songs of distinct bytes (so no two uploads are one), sorted as the tool numbers them.
  std::vector<std::string> songs(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      // The two-digit number keeps name order equal to list order, so position i in the returned
      // vector is the tool's index i + 1.
      auto p = tmp / format("song %02d.wav", {i + 1});
      testing::make_bed(p, 2.0 + 0.05 * i, 0.3);
      out.push_back(p.string());
    }
    return out;
  }

  // Builds the child's complete environment: the parent's entries whose names are not listed here,
  // then the listed ones that hold a value. A nullopt therefore removes a variable, and `changes`
  // wins over the defaults.
  std::vector<std::string> environment(const EnvChanges& changes) const {
    EnvChanges all = {{"TESSARO_API_KEY", key},
                      {"TESSARO_API_BASE_URL", svc->url()},
                      {"TESSARO_CA_FILE", svc->ca_file().string()},
                      {"TESSARO_MAX_SONG_MINUTES", std::nullopt},
                      {"TESSARO_AI_BASE_URL", std::nullopt},
                      {"HOME", (tmp / "home").string()},
                      {"TMPDIR", (tmp / "scratch").string()}};
    // Cleared so that tests running inside a cluster job do not pass their own position on to
    // `--shard auto`; a case puts back the ones it needs.
    for (const char* name : {"JOB_COMPLETION_INDEX", "SLURM_ARRAY_TASK_ID", "SLURM_ARRAY_TASK_MIN",
                             "SLURM_ARRAY_TASK_MAX", "SLURM_ARRAY_TASK_STEP", "SLURM_ARRAY_TASK_COUNT"})
      all[name] = std::nullopt;
    for (const auto& [k, v] : changes) all[k] = v;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      // A listed name is dropped even when it gets a new value below, otherwise the child would
      // see it twice.
      if (!all.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
    }
    for (const auto& [k, v] : all)
      if (v) env.push_back(k + "=" + *v);
    return env;
  }

  // Runs the tool to its end and decodes its output. The arguments come without the program, which
  // is put in front of this function's own copy. It assigns no fixture member, and the shard
  // threads call it at the same time.
  ToolRun run(std::vector<std::string> args, const EnvChanges& changes = {}) {
    args.insert(args.begin(), (testing::build_dir() / "src" / "cli" / "tessaro").string());
    proc::RunOptions o;
    o.env = environment(changes);
    ToolRun r{proc::run(Context::background(), args, o), {}};
    r.events = testing::decode_tool_events(r.result.out);
    return r;
  }

  // The service's own count of charged songs, which shows whether work was repeated whatever the
  // tool reports. A missing field gives -1, so it cannot pass for a count of 0.
  long songs_today() {
    auto r = svc->api("GET", "/api/protected/limits", key);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json_body().value("songsToday", -1L);
  }
};

TEST_F(ScaleOut, ThreeShardsCleanEverySongOnceAndTheirReportsMatchTheOutputs) {
  const auto list = songs(9);
  const fs::path out_dir = tmp / "out";
  // Sized before the threads start: each one writes its own element, so no lock is needed and the
  // vector never moves under them.
  std::vector<ToolRun> runs(3);
  std::vector<std::thread> shards;
  for (int k = 1; k <= 3; ++k) {
    // k is copied because the loop changes it; the rest is held by reference and outlives the
    // threads, which are joined below.
    shards.emplace_back([&, k] {
      // Each shard is given the whole list, in its own order.
      std::vector<std::string> args = {"clean",         "--json",
                                       "--concurrency", "3",
                                       "--shard",       format("%d/3", {k}),
                                       "--output-dir",  out_dir.string(),
                                       "--report",      (tmp / format("report-%d.jsonl", {k})).string()};
      // The list goes in backwards, so the indexes checked below come out right only if the tool
      // sorts before it numbers and shards.
      for (auto it = list.rbegin(); it != list.rend(); ++it) args.push_back(*it);
      runs[static_cast<size_t>(k - 1)] = run(args);
    });
  }
  for (auto& t : shards) t.join();

  std::map<long, int> cleaned;
  for (int k = 1; k <= 3; ++k) {
    const auto& r = runs[static_cast<size_t>(k - 1)];
    SCOPED_TRACE(format("shard %d", {k}));
    EXPECT_EQ(r.exit_code(), 0) << r.result.err_text;
    // Numbered in the whole list: shard k has positions k, k+3, k+6.
    EXPECT_EQ(r.indexes("done"), (std::set<long>{k, k + 3, k + 6})) << r.result.out;
    EXPECT_EQ(r.indexes("start"), r.indexes("done"));
    for (const auto& d : r.of("done")) {
      // The total is that of the whole list, not the shard's three songs.
      EXPECT_EQ(d.total, 9);
      EXPECT_EQ(d.file, list[static_cast<size_t>(d.index - 1)]);
      ++cleaned[d.index];
    }
    // This has to stop the test, since back() on an empty vector is undefined.
    ASSERT_FALSE(r.events.empty());
    EXPECT_EQ(r.events.back().event, "batch_complete");
    EXPECT_EQ(r.events.back().succeeded, 3);
  }
  EXPECT_EQ(cleaned.size(), 9u);
  for (const auto& [index, times] : cleaned) EXPECT_EQ(times, 1) << index;
  // The service charged each song once.
  EXPECT_EQ(songs_today(), 9);

  // The shards' reports, put together, are the whole list, and each record is its output.
  std::map<long, json> records;
  for (int k = 1; k <= 3; ++k)
    for (const auto& rec : json_lines(tmp / format("report-%d.jsonl", {k}))) {
      // emplace leaves an index already present alone and returns false, so a song reported by two
      // shards fails here instead of overwriting the first record.
      EXPECT_TRUE(records.emplace(rec.at("index").get<long>(), rec).second) << rec.dump();
    }
  ASSERT_EQ(records.size(), 9u);
  for (const auto& [index, rec] : records) {
    SCOPED_TRACE(rec.dump());
    EXPECT_EQ(rec.at("file"), list[static_cast<size_t>(index - 1)]);
    EXPECT_EQ(rec.at("status"), "done");
    const fs::path output = rec.at("output").get<std::string>();
    // Hashed again from the bytes on disk, so the record is checked against the file as it was
    // finally left.
    EXPECT_EQ(rec.at("sha256"), hex_encode(sha256(testing::read_text(output))));
    ASSERT_EQ(rec.at("words").size(), 1u);
    const json& w = rec.at("words")[0];
    EXPECT_EQ(w.at("text"), "damn");
    EXPECT_EQ(w.at("effect"), "mute");
    EXPECT_EQ(w.at("source"), "list");
    EXPECT_DOUBLE_EQ(w.at("confidence").get<double>(), 0.8);
    // Silent exactly where the record says, the music still there around it.
    const auto samples = testing::decode_f32(output);
    // For a word from 0.8 to 1.2 the checks cover 0.81 to 1.19 for silence, and 0.4 to 0.75 and
    // 1.25 to 1.6 for music. The gaps keep the edges of the mute out of the measurement.
    const double start = w.at("start").get<double>(), end = w.at("end").get<double>();
    EXPECT_LT(rms(samples, start + 0.01, end - 0.01), 1e-3);
    EXPECT_GT(rms(samples, start - 0.4, start - 0.05), 1e-2);
    EXPECT_GT(rms(samples, end + 0.05, end + 0.4), 1e-2);
  }
}

// Four runs share one output directory and one CSV report, and each step builds on the files and
// charges the one before it left, so their order matters. The running count of charged songs goes
// 1, 3, 5, 8.
TEST_F(ScaleOut, KilledShardRunAgainWithSkipExistingFinishesOnlyWhatWasLeft) {
  const auto list = songs(6);
  const fs::path out_dir = tmp / "out";
  const fs::path csv = tmp / "report.csv";
  std::vector<std::string> args = {"clean",    "--json",       "--shard",
                                   "1/2",      "--output-dir", out_dir.string(),
                                   "--report", csv.string(),   "--skip-existing"};
  args.insert(args.end(), list.begin(), list.end());
  // The second song's upload is held up, so the kill finds it not yet charged.
  for (int ms : {0, 4000}) {
    auto r = svc->control("POST", "/control/faults",
                          {{"endpoint", "prepare"}, {"kind", "delay"}, {"delayMs", ms}});
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // Shard 1 of 2 (songs 1, 3, 5), killed outright once its first song is done.
  platform::SpawnOptions o;
  // Spawned directly, because run() returns only after the process ends and gives no pid to kill.
  o.argv = args;
  o.argv.insert(o.argv.begin(), (testing::build_dir() / "src" / "cli" / "tessaro").string());
  o.env = environment({});
  auto p = platform::Process::spawn(o);
  ASSERT_TRUE(p) << p.error().text();
  auto& proc = **p;
  // Standard error is emptied on its own thread; if its pipe filled up, the tool would block and
  // the loop below would wait for output that never comes.
  std::thread drain([&proc] {
    char buf[4096];
    while (true) {
      auto n = proc.read_stderr(buf, sizeof buf);
      if (!n || *n == 0) return;
    }
  });
  std::string out;
  char buf[4096];
  bool killed = false;
  while (true) {
    auto n = proc.read_stdout(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
    // The search covers everything read so far, as the marker may be split between two reads.
    // After the kill the loop goes on to the end of the stream, to collect what the tool had
    // already written.
    if (!killed && out.find("\"event\":\"done\"") != std::string::npos) {
      ::kill(proc.pid(), SIGKILL);
      killed = true;
    }
  }
  proc.wait();
  // Joined before the first ASSERT that follows, since a failed one returns and destroying a
  // running thread ends the whole program.
  drain.join();
  ASSERT_TRUE(killed) << out;
  std::set<long> finished;
  // The kill may cut the last line short, so decoding stops after the last newline. With no
  // newline at all, npos + 1 wraps to 0 and nothing is decoded.
  for (const auto& e : testing::decode_tool_events(out.substr(0, out.rfind('\n') + 1)))
    if (e.event == "done") finished.insert(e.index);
  ASSERT_EQ(finished, (std::set<long>{1})) << out;
  const fs::path first_output = out_dir / "song 01 (clean).mp3";
  // Kept to prove later that the second run did not rewrite this file.
  const auto first_time = fs::last_write_time(first_output);
  ASSERT_EQ(songs_today(), 1);

  // Run again: the finished song is skipped, untouched and uncharged; the other two are made.
  auto again = run(args);
  EXPECT_EQ(again.exit_code(), 0) << again.result.err_text;
  EXPECT_EQ(again.indexes("skipped"), (std::set<long>{1})) << again.result.out;
  EXPECT_EQ(again.indexes("done"), (std::set<long>{3, 5})) << again.result.out;
  // Song 1 may have no other event, not even a "start".
  for (const auto& e : again.events) {
    if (e.index == 1) {
      EXPECT_EQ(e.event, "skipped") << e.line;
    }
  }
  const auto skipped = again.of("skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].output, first_output.string());
  EXPECT_EQ(skipped[0].file, list[0]);
  EXPECT_EQ(skipped[0].reason, "exists");
  EXPECT_EQ(skipped[0].words_muted, 1);
  // A skipped song counts as succeeded: one skipped and two done.
  EXPECT_EQ(again.events.back().succeeded, 3);
  EXPECT_EQ(fs::last_write_time(first_output), first_time);
  EXPECT_EQ(songs_today(), 3);

  // An output cut short, or whose source changed since, stands no longer; the rest do.
  const fs::path third_output = out_dir / "song 03 (clean).mp3";
  // Song 3 loses half its output and song 5 gets a new source, 2.5 where songs() gave it 2.2. Both
  // are made and charged again, which takes the count from 3 to 5.
  fs::resize_file(third_output, fs::file_size(third_output) / 2);
  testing::make_bed(list[4], 2.5, 0.3);
  auto concurrent = args;
  // Placed just after "clean", the first element, because run() has yet to add the program.
  concurrent.insert(concurrent.begin() + 1, {"--concurrency", "3"});
  auto third = run(concurrent);
  EXPECT_EQ(third.exit_code(), 0) << third.result.err_text;
  EXPECT_EQ(third.indexes("skipped"), (std::set<long>{1})) << third.result.out;
  EXPECT_EQ(third.indexes("done"), (std::set<long>{3, 5})) << third.result.out;
  EXPECT_EQ(songs_today(), 5);
  // The row expected for song 1 in both the second and the third run. Its hash is taken from the
  // file now, so the two rows match only if the output stayed the same.
  const std::string skipped_row = "1," + list[0] + ",skipped," + first_output.string() + "," +
                                  hex_encode(sha256(testing::read_text(first_output))) +
                                  ",damn,0.800,1.200,mute,list,0.800,";
  // Without the flag nothing is skipped (a dry run, to spare the renders).
  auto plain_args = concurrent;
  // The flag is known to be in the list; erasing at end() would be undefined.
  plain_args.erase(std::find(plain_args.begin(), plain_args.end(), "--skip-existing"));
  plain_args.push_back("--dry-run");
  auto plain = run(plain_args);
  EXPECT_TRUE(plain.of("skipped").empty()) << plain.result.out;
  EXPECT_EQ(plain.indexes("done"), (std::set<long>{1, 3, 5})) << plain.result.out;
  // A dry run still has the songs transcribed, so its three are charged too.
  EXPECT_EQ(songs_today(), 8);

  // Four runs appended to one CSV report: one header, then a row per file of each run.
  std::istringstream rows(testing::read_text(csv));
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(rows, line)) lines.push_back(line);
  // The header, one row from the killed run, then three from each later run make 11. Each song has
  // one muted word, hence one row.
  ASSERT_EQ(lines.size(), 1u + 1 + 3 + 3 + 3) << testing::read_text(csv);
  EXPECT_EQ(lines[0], "index,file,status,output,sha256,text,start,end,effect,source,confidence,error");
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_FALSE(lines[i].starts_with("index,")) << lines[i];
  EXPECT_EQ(std::count(lines.begin(), lines.end(), skipped_row), 2) << testing::read_text(csv);
}

TEST_F(ScaleOut, ShardAutoFromTheSchedulersVariables) {
  const auto list = songs(4);
  // `files` holds the positions in the sorted list that the shard should take, counted from 1.
  struct Case {
    std::string name, value;
    EnvChanges env;
    std::set<long> files;
  } cases[] = {
      // Kubernetes counts completion indexes from 0; the Job's completions come as N.
      {"kubernetes", "auto/2", {{"JOB_COMPLETION_INDEX", "1"}}, {2, 4}},
      // A Slurm array --array=4-7: task 5 is the second of four.
      {"slurm",
       "auto",
       {{"SLURM_ARRAY_TASK_ID", "5"},
        {"SLURM_ARRAY_TASK_MIN", "4"},
        {"SLURM_ARRAY_TASK_MAX", "7"},
        {"SLURM_ARRAY_TASK_STEP", "1"},
        {"SLURM_ARRAY_TASK_COUNT", "4"}},
       {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"clean", "--json",  "--dry-run", "--concurrency",
                                     "2",     "--shard", c.value};
    args.insert(args.end(), list.begin(), list.end());
    auto r = run(args, c.env);
    EXPECT_EQ(r.exit_code(), 0) << r.result.err_text;
    EXPECT_EQ(r.indexes("done"), c.files) << r.result.out;
    EXPECT_EQ(r.indexes("start"), c.files);
  }
  // The dry runs charged two songs for the first case and one for the second.
  EXPECT_EQ(songs_today(), 3);
}

TEST_F(ScaleOut, BadShardValuesAreUsageErrors) {
  const auto list = songs(1);
  // `says` is a fragment looked for in standard error, so the wording around it is free to change.
  struct Case {
    std::string value;
    EnvChanges env;
    std::string says;
  } cases[] = {
      {"0/3", {}, "--shard 0/3: the shard must be 1 to 3, not 0"},
      {"4/3", {}, "the shard must be 1 to 3, not 4"},
      {"two/3", {}, "give K/N"},
      {"", {}, "give K/N"},
      {"auto", {}, "neither JOB_COMPLETION_INDEX"},
      {"auto", {{"JOB_COMPLETION_INDEX", "0"}}, "give --shard auto/N"},
      {"auto/2", {{"JOB_COMPLETION_INDEX", "2"}}, "must be 1 to 2, not 3"},
      {"auto",
       {{"SLURM_ARRAY_TASK_ID", "1"}, {"SLURM_ARRAY_TASK_MIN", "1"}},
       "SLURM_ARRAY_TASK_COUNT is not set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = run({"clean", "--json", "--shard", c.value, list[0]}, c.env);
    // A refused value ends with code 2 and no event on standard output. In the "auto/2" case,
    // completion index 2 counts from 0 and so means shard 3 of 2.
    EXPECT_EQ(r.exit_code(), 2) << r.result.out;
    EXPECT_NE(r.result.err_text.find(c.says), std::string::npos) << r.result.err_text;
    EXPECT_TRUE(r.events.empty()) << r.result.out;
  }
  // Checked once after all the cases: none of them got as far as a charged song.
  EXPECT_EQ(songs_today(), 0);
}

}  // namespace
}  // namespace tessaro
