#!/usr/bin/env bash
# Runs every test suite and ends with one line "N passed, N failed" that sums them all.
#   - the C++ tests, built with AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/);
#   - the fuzz targets, each run briefly on its seed corpus (build-fuzz/);
#   - every scripts/suites/*.sh (interface, browser and desktop suites, and with
#     TESSARO_PACKAGE_TEST=1 the Debian package's), each of which ends with its own
#     "N passed, N failed" line.
# FUZZ_SECONDS sets how long each fuzz target runs (default 10).
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

started=$SECONDS
suite_done() {  # the elapsed time of the suite that just ended
  local t=$((SECONDS - started))
  printf '%s took %dm%02ds\n' "$1" $((t / 60)) $((t % 60))
  started=$SECONDS
}

# Packages only: every suite runs the sanitizer build's programs, so the product build (the
# README's build command) would cost a whole optimised compile that no test looks at.
bash scripts/setup.sh --deps-only || { echo "setup failed"; echo "0 passed, 1 failed"; exit 1; }
suite_done "setup"

passed=0
failed=0
add() { passed=$((passed + $1)); failed=$((failed + $2)); }
summary_of() {  # reads "N passed, N failed" from the last such line of a log
  local line
  line=$(grep -E '^([A-Za-z]+: )?[0-9]+ passed, [0-9]+ failed' "$1" | tail -n 1)
  if [ -z "$line" ]; then echo "0 1"; return; fi
  echo "$line" | sed -E 's/^([A-Za-z]+: )?([0-9]+) passed, ([0-9]+) failed.*/\2 \3/'
}


export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

echo "== C++ tests (ASan+UBSan) =="
# Line tables only (-g1): every sanitizer report still names function, file and line, and the
# compile and link of the test programs take a fifth less than with full debug information.
if [ ! -f build-asan/build.ninja ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
    -DTESSARO_SANITIZE=ON -DTESSARO_BENCH=OFF >/dev/null
fi
if cmake --build build-asan; then
  # ctest starts the tests it knows to be long first when it has their times; a fresh build
  # has none, and the slowest programs (the batch tool's, the instrumental flows) come last in
  # declaration order, where one of them would run alone at the end. tests/ctest_costs.txt is
  # a record of an earlier run's times, used only where the build has no record of its own.
  if [ ! -f build-asan/Testing/Temporary/CTestCostData.txt ] && [ -f tests/ctest_costs.txt ]; then
    mkdir -p build-asan/Testing/Temporary
    cp tests/ctest_costs.txt build-asan/Testing/Temporary/CTestCostData.txt
  fi
  junit=$(mktemp --suffix=.xml)
  (cd build-asan && ctest --output-on-failure -j2 --timeout 600 --output-junit "$junit")
  # ctest's own record of each test, read as data: passed, failed (including tests that
  # could not run) and skipped, with the names of the failed and skipped ones.
  if read -r p f s < <(python3 scripts/junit_counts.py "$junit"); then
    echo "C++ tests: $p passed, $f failed, $s skipped"
    add "$p" "$f"
  else
    echo "ctest wrote no readable results"; add 0 1
  fi
  rm -f "$junit"
else
  echo "build-asan failed"; add 0 1
fi
suite_done "C++ tests"

# The batch run's races (concurrent starts, aborts during an upgrade, aborting twice) under
# ThreadSanitizer: one small program on a handful of files, so its build takes about a minute.
echo "== Race tests (ThreadSanitizer) =="
if [ ! -f build-tsan/build.ninja ]; then
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSARO_TSAN=ON -DTESSARO_BENCH=OFF >/dev/null
fi
if cmake --build build-tsan --target batch_run_test; then
  log=$(mktemp)
  TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/app/batch_run_test 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  p=$(grep -c '^\[       OK \]' "$log")
  f=$(grep -cE '^\[  FAILED  \] .*\([0-9]+ ms\)$' "$log")
  # A sanitizer report ends the program: that is a failure even with no test marked failed.
  if [ "$status" -ne 0 ] && [ "$f" -eq 0 ]; then f=1; fi
  echo "Race tests: $p passed, $f failed"
  add "$p" "$f"
  rm -f "$log"
else
  echo "build-tsan failed"; add 0 1
fi
suite_done "race tests"

echo "== Fuzz targets =="
if [ -d fuzz ] && command -v clang++-19 >/dev/null; then
  if [ ! -f build-fuzz/build.ninja ]; then
    CC=clang-19 CXX=clang++-19 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
      -DTESSARO_FUZZ=ON -DTESSARO_TESTS=OFF -DTESSARO_BENCH=OFF >/dev/null
  fi
  if cmake --build build-fuzz --target fuzz_all; then
    log=$(mktemp)
    FUZZ_SECONDS=${FUZZ_SECONDS:-10} bash fuzz/run.sh build-fuzz 2>&1 | tee "$log"
    read -r p f < <(summary_of "$log"); add "$p" "$f"
    rm -f "$log"
  else
    echo "build-fuzz failed"; add 0 1
  fi
elif [ "${CI:-}" = "true" ]; then
  # In CI a missing fuzz compiler is a broken machine, not a reason to run less.
  echo "fuzz targets cannot be built: clang++-19 is missing (scripts/setup.sh installs it)"; add 0 1
else
  echo "fuzz targets skipped: clang++-19 is missing"
fi
suite_done "fuzz"

for suite in scripts/suites/*.sh; do
  [ -f "$suite" ] || continue
  echo "== $(basename "$suite" .sh) =="
  log=$(mktemp)
  bash "$suite" 2>&1 | tee "$log"
  read -r p f < <(summary_of "$log"); add "$p" "$f"
  rm -f "$log"
  suite_done "$(basename "$suite" .sh)"
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
