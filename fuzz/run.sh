#!/usr/bin/env bash
# Runs every fuzz target in the given build folder for FUZZ_SECONDS (default 10) on a copy of
# its seed corpus. Ends with "N passed, N failed" (one per target).
# A crashing, leaking or slow input is kept in FUZZ_ARTIFACTS/<target>/ (default
# <build>/fuzz-artifacts), outside the scratch corpus that is deleted after the run, and its
# path is printed: `<build>/fuzz/fuzz_<target> <file>` replays it.
set -uo pipefail
build=${1:-build-fuzz}
secs=${FUZZ_SECONDS:-10}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
artifacts=${FUZZ_ARTIFACTS:-$build/fuzz-artifacts}
passed=0
failed=0
for bin in "$build"/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin"); name=${name#fuzz_}
  work=$(mktemp -d)
  kept="$artifacts/$name"
  rm -rf "$kept"; mkdir -p "$kept"  # what an earlier run kept belongs to that run
  kept=$(cd "$kept" && pwd)
  [ -d "$here/corpus/$name" ] && cp -r "$here/corpus/$name/." "$work/"
  if "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
       -artifact_prefix="$kept/" "$work" >"$work.log" 2>&1; then
    echo "fuzz $name: ok"
    passed=$((passed + 1))
  else
    echo "fuzz $name: FAILED"; tail -n 40 "$work.log"
    cp "$work.log" "$kept/run.log"
    echo "fuzz $name: inputs and log kept in $kept:"
    ls -l "$kept"
    failed=$((failed + 1))
  fi
  rm -rf "$work" "$work.log"
  rmdir "$kept" 2>/dev/null || true  # nothing kept: leave no empty folder behind
done
echo "$passed passed, $failed failed"
