// `--shard` values and the scheduler variables behind "auto": which part each one names, and
// that a wrong one is refused with a text that says what was wrong.
#include "cli/shard.h"

#include <gtest/gtest.h>

#include <map>

namespace tessaro::cli {
namespace {

using Env = std::map<std::string, std::string>;

// The returned function holds its own copy of env, so it stays usable after the caller's map is
// gone. A name that isn't in the map gives nullopt, which keeps "not set" apart from "set to an
// empty string".
EnvLookup lookup(const Env& env) {
  return [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// An array of tasks 4, 5, 6 and 7, seen from task 5. That is the second one, (5 - 4) / 1 + 1 = 2,
// so "auto" has to give 2/4.
const Env kSlurm = {{"SLURM_ARRAY_TASK_ID", "5"},
                    {"SLURM_ARRAY_TASK_MIN", "4"},
                    {"SLURM_ARRAY_TASK_MAX", "7"},
                    {"SLURM_ARRAY_TASK_COUNT", "4"},
                    {"SLURM_ARRAY_TASK_STEP", "1"}};

// Parts count from 1, so Kubernetes index 2 of 3 is part 3. With a step of 4 from 4 to 16, task 12
// is (12 - 4) / 4 + 1 = 3 of 4. The case without MAX and STEP shows that ID, MIN and COUNT are
// enough.
TEST(Shard, ValuesAndSchedulerVariables) {
  struct Case {
    std::string value;
    Env env;
    int k, n;
  } cases[] = {
      {"1/1", {}, 1, 1},
      {"3/3", {}, 3, 3},
      {" 2/5 ", {}, 2, 5},
      // Kubernetes counts its completion indexes from 0.
      {"auto/3", {{"JOB_COMPLETION_INDEX", "0"}}, 1, 3},
      {"auto/3", {{"JOB_COMPLETION_INDEX", "2"}}, 3, 3},
      // A Slurm array may start at any index and step by more than one.
      {"auto", kSlurm, 2, 4},
      {"auto/4", kSlurm, 2, 4},
      {"auto",
       {{"SLURM_ARRAY_TASK_ID", "0"}, {"SLURM_ARRAY_TASK_MIN", "0"}, {"SLURM_ARRAY_TASK_COUNT", "9"}},
       1,
       9},
      {"auto",
       {{"SLURM_ARRAY_TASK_ID", "12"},
        {"SLURM_ARRAY_TASK_MIN", "4"},
        {"SLURM_ARRAY_TASK_MAX", "16"},
        {"SLURM_ARRAY_TASK_STEP", "4"},
        {"SLURM_ARRAY_TASK_COUNT", "4"}},
       3,
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto s = parse_shard(c.value, lookup(c.env));
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->index, c.k);
    EXPECT_EQ(s->count, c.n);
  }
}

// Each Slurm variant is a copy of kSlurm with one variable changed or added, so the refusal can
// only come from that change.
TEST(Shard, RefusedValuesSayWhy) {
  Env slurm_list = kSlurm;
  // From 4 to 9 in steps of 1 there would be 6 tasks, but the count says 4.
  slurm_list["SLURM_ARRAY_TASK_MAX"] = "9";  // --array=4,5,6,9: no row
  Env both = kSlurm;
  both["JOB_COMPLETION_INDEX"] = "1";
  Env off_row = kSlurm;
  // Task 3 lies below the array's first index, 4.
  off_row["SLURM_ARRAY_TASK_ID"] = "3";
  struct Case {
    std::string value;
    Env env;
    std::string says;
  } cases[] = {
      {"0/3", {}, "must be 1 to 3"},
      {"4/3", {}, "must be 1 to 3"},
      {"1/0", {}, "count must be 1 to"},
      {"3", {}, "give K/N"},
      {"a/b", {}, "give K/N"},
      {"-1/3", {}, "give K/N"},
      {"+1/3", {}, "give K/N"},
      {"1/3/4", {}, "give K/N"},
      {"", {}, "give K/N"},
      {"auto", {}, "neither JOB_COMPLETION_INDEX"},
      {"auto", {{"JOB_COMPLETION_INDEX", "1"}}, "auto/N"},
      {"auto/3", {{"JOB_COMPLETION_INDEX", "3"}}, "must be 1 to 3, not 4"},
      {"auto/3", {{"JOB_COMPLETION_INDEX", "x"}}, "JOB_COMPLETION_INDEX is not a whole number"},
      {"auto/5", kSlurm, "has 4 tasks"},
      {"auto", both, "both"},
      {"auto", slurm_list, "not one row"},
      {"auto", off_row, "not on the array's row"},
      {"auto",
       {{"SLURM_ARRAY_TASK_ID", "1"}, {"SLURM_ARRAY_TASK_MIN", "1"}},
       "SLURM_ARRAY_TASK_COUNT is not set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto s = parse_shard(c.value, lookup(c.env));
    ASSERT_FALSE(s) << s->index << "/" << s->count;
    // Only a fragment is compared, so the rest of the message can be reworded without touching the
    // table.
    EXPECT_NE(s.error().text().find(c.says), std::string::npos) << s.error().text();
  }
}

}  // namespace
}  // namespace tessaro::cli
