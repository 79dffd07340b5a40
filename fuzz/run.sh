#!/usr/bin/env bash
# Runs every fuzz target in the given build folder for FUZZ_SECONDS (default 10) on a copy of
# its seed corpus, with its dictionary (fuzz/dict/<target>.dict) when it has one. Ends with
# "N passed, N failed" (one per target). FUZZ_SECONDS=600 gives each target a ten-minute
# campaign.
# A crashing, leaking or slow input is kept in FUZZ_ARTIFACTS/<target>/ (default
# <build>/fuzz-artifacts), outside the scratch corpus that is deleted after the run, and its
# path is printed: `<build>/fuzz/fuzz_<target> <file>` replays it.
# FUZZ_JOBS targets run at once (default: one per core). A target is one process on one core,
# so each still gets its full FUZZ_SECONDS of a core; the reports are printed in name order.
set -uo pipefail
build=${1:-build-fuzz}
secs=${FUZZ_SECONDS:-10}
jobs=${FUZZ_JOBS:-$(nproc)}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
artifacts=${FUZZ_ARTIFACTS:-$build/fuzz-artifacts}
reports=$(mktemp -d)

# The largest single allocation a target's readers may make, in MB: any larger one is a
# finding (a size taken from the input and trusted). The WAV readers' blocks are 128 KiB and
# the stored files, call bodies and request readers hold nothing near 1 MB for the fuzzer's
# inputs (a few KB); the others keep libFuzzer's default, the memory limit itself.
malloc_limit_mb() {
  case $1 in
    wav|stored_files|bridge_call|localcloud_request|cloud_answer) echo 1 ;;
    *) echo 2048 ;;
  esac
}

# Runs one target; its report goes to $reports/<name>.out and its verdict to <name>.ok or
# <name>.failed.
run_target() {
  local bin=$1 name work kept
  name=$(basename "$bin"); name=${name#fuzz_}
  work=$(mktemp -d)
  kept="$artifacts/$name"
  rm -rf "$kept"; mkdir -p "$kept"  # what an earlier run kept belongs to that run
  kept=$(cd "$kept" && pwd)
  [ -d "$here/corpus/$name" ] && cp -r "$here/corpus/$name/." "$work/"
  local extra=()
  [ -f "$here/dict/$name.dict" ] && extra+=(-dict="$here/dict/$name.dict")
  if "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb="$(malloc_limit_mb "$name")" \
       -print_final_stats=1 "${extra[@]}" -artifact_prefix="$kept/" "$work" >"$work.log" 2>&1; then
    # The run's figures: executions and coverage from libFuzzer's final statistics.
    echo "fuzz $name: ok ($(stats_of "$work.log"))"
    touch "$reports/$name.ok"
  else
    echo "fuzz $name: FAILED"; tail -n 40 "$work.log"
    cp "$work.log" "$kept/run.log"
    echo "fuzz $name: inputs and log kept in $kept:"
    ls -l "$kept"
    touch "$reports/$name.failed"
  fi
  rm -rf "$work" "$work.log"
  rmdir "$kept" 2>/dev/null || true  # nothing kept: leave no empty folder behind
}

# "N runs, cov C, ft F" from a run's log: its last status line and final statistics.
stats_of() {
  local runs cov ft
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$1" | tail -n 1)
  cov=$(grep -oE 'cov: [0-9]+' "$1" | tail -n 1 | cut -d' ' -f2)
  ft=$(grep -oE 'ft: [0-9]+' "$1" | tail -n 1 | cut -d' ' -f2)
  echo "${runs:-?} runs, cov ${cov:-?}, ft ${ft:-?}"
}

names=()
for bin in "$build"/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  name=$(basename "$bin"); name=${name#fuzz_}
  names+=("$name")
  run_target "$bin" >"$reports/$name.out" 2>&1 &
done
wait

passed=0
failed=0
for name in "${names[@]}"; do
  cat "$reports/$name.out"
  if [ -f "$reports/$name.ok" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))  # a run that left no verdict (killed, out of disk) failed too
  fi
done
rm -rf "$reports"
echo "$passed passed, $failed failed"
