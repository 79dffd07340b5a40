/*
 * Turns the --shard value into a shard K of N, or an error that says what to give instead. A
 * literal K/N is parsed as it stands; "auto" takes K from the job scheduler's environment, read
 * through the lookup the caller passes in. Kubernetes supplies only an index, so N must be in the
 * value, while Slurm's array variables supply both. Every successful route ends in checked(),
 * which enforces the ranges.
 */
#include "cli/shard.h"

#include <charconv>

#include "base/text.h"

namespace tessaro::cli {

namespace {

// A whole number without sign, spaces or a leading "+"; none when anything else.
std::optional<long long> whole(std::string_view s) {
  long long v = 0;
  if (s.empty() || s.size() > 12) return std::nullopt;
  // from_chars stops at the first character it cannot use, so the comparison with the end is what
  // refuses "3x". It does read a minus sign, hence the test for a negative value.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

constexpr long long kMaxShards = 100000;

Result<Shard> checked(long long k, long long n, const std::string& from) {
  // The count comes first because it is the upper bound for k. Both are then at most 100000, so
  // the casts to int lose nothing.
  if (n < 1 || n > kMaxShards)
    return fail(format("%s: the shard count must be 1 to %d, not %d", {from, kMaxShards, n}));
  if (k < 1 || k > n) return fail(format("%s: the shard must be 1 to %d, not %d", {from, n, k}));
  return Shard{static_cast<int>(k), static_cast<int>(n)};
}

// Slurm numbers an array's tasks from its lowest index with its step (`--array=0-8`,
// `--array=1-9`, `--array=0-16:2`), so K is the task's place in that row.
Result<Shard> from_slurm(const EnvLookup& env, std::optional<long long> want_count) {
  auto var = [&](const char* name) -> Result<long long> {
    auto v = env(name);
    if (!v) return fail(format("--shard auto: %s is not set", {name}));
    auto n = whole(trim(*v));
    if (!n) return fail(format("--shard auto: %s is not a whole number: %q", {name, *v}));
    return *n;
  };
  auto id = var("SLURM_ARRAY_TASK_ID");
  auto count = var("SLURM_ARRAY_TASK_COUNT");
  auto min = var("SLURM_ARRAY_TASK_MIN");
  if (!id) return fail(id.error());
  if (!count) return fail(count.error());
  if (!min) return fail(min.error());
  long long step = 1;
  // An unset step means 1, but one that is set and malformed is an error.
  if (env("SLURM_ARRAY_TASK_STEP")) {
    auto s = var("SLURM_ARRAY_TASK_STEP");
    if (!s) return fail(s.error());
    step = *s;
  }
  // The step is tested first, which keeps a zero out of the remainder.
  if (step < 1 || *id < *min || (*id - *min) % step != 0)
    return fail(format("--shard auto: task %d is not on the array's row from %d by %d", {*id, *min, step}));
  if (auto max = env("SLURM_ARRAY_TASK_MAX")) {
    // A list such as --array=1,4,9 has no step that spans it: its tasks cannot be numbered.
    auto m = whole(trim(*max));
    // For --array=0-16:2 the count is 9 and 0 + 8 * 2 gives 16, as expected. For 1,4,9 with step 1
    // the row would end at 1 + 2 * 1 = 3, not 9, so it is refused.
    if (!m || *m != *min + (*count - 1) * step)
      return fail(
          format("--shard auto: the array is not one row from %d by %d (SLURM_ARRAY_TASK_MAX %q, count %d); "
                 "give --shard K/N",
                 {*min, step, *max, *count}));
  }
  // Under Slurm the N of auto/N is only a cross-check; the count used is the array's own.
  if (want_count && *want_count != *count)
    return fail(format("--shard auto/%d: the Slurm array has %d tasks", {*want_count, *count}));
  // In --array=0-16:2, task 6 is (6 - 0) / 2 + 1 = 4, so shard 4 of 9.
  return checked((*id - *min) / step + 1, *count, "--shard auto (Slurm)");
}

}  // namespace

Result<Shard> parse_shard(const std::string& value, const EnvLookup& env) {
  const std::string v(trim(value));
  const auto slash = v.find('/');
  // Without a slash, find gives npos and the head is the whole value, with n left empty. "3/8"
  // gives head "3" and n 8, which is the shard holding positions 2, 10, 18 and so on.
  const std::string head = v.substr(0, slash);
  std::optional<long long> n;
  if (slash != std::string::npos) {
    n = whole(std::string_view(v).substr(slash + 1));
    if (!n) return fail(format("--shard %q: give K/N with whole numbers, auto or auto/N", {value}));
  }
  if (head != "auto") {
    auto k = whole(head);
    if (!k || !n) return fail(format("--shard %q: give K/N with whole numbers, auto or auto/N", {value}));
    return checked(*k, *n, format("--shard %s", {v}));
  }
  const bool kube = env("JOB_COMPLETION_INDEX").has_value();
  const bool slurm = env("SLURM_ARRAY_TASK_ID").has_value();
  // With both variables set there is no telling which one numbers this process, so neither is
  // preferred.
  if (kube && slurm)
    return fail("--shard auto: both JOB_COMPLETION_INDEX and SLURM_ARRAY_TASK_ID are set; give --shard K/N");
  if (kube) {
    if (!n)
      return fail(
          "--shard auto: JOB_COMPLETION_INDEX gives no shard count; give --shard auto/N with the Job's "
          "completions");
    // With auto/4, index 0 becomes shard 1 of 4, and index 4 becomes 5, which checked() refuses.
    auto i = whole(trim(*env("JOB_COMPLETION_INDEX")));
    if (!i)
      return fail(format("--shard auto: JOB_COMPLETION_INDEX is not a whole number: %q",
                         {*env("JOB_COMPLETION_INDEX")}));
    // Kubernetes counts its indexes from 0.
    return checked(*i + 1, *n, format("--shard auto/%d (JOB_COMPLETION_INDEX %d)", {*n, *i}));
  }
  if (slurm) return from_slurm(env, n);
  return fail(
      "--shard auto: neither JOB_COMPLETION_INDEX (Kubernetes) nor SLURM_ARRAY_TASK_ID (Slurm) is set");
}

}  // namespace tessaro::cli
