#!/usr/bin/env bash
# The real window under Xvfb with a session bus: page load from the embedded files, bridge
# round trips, events, rejections, a screenshot, window state across a close and reopen, and a
# file drop driven by xdotool. Ends with "N passed, N failed".
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
bin=""
for dir in build-asan build; do
  if [ -x "$dir/tests/shell/shell_desktop_test" ]; then bin="$dir/tests/shell/shell_desktop_test"; break; fi
done
if [ -z "$bin" ]; then
  cmake --build build --target shell_desktop_test >/dev/null && bin=build/tests/shell/shell_desktop_test
fi
if [ -z "$bin" ] || [ ! -x "$bin" ]; then
  echo "no desktop test program"; echo "desktop: 0 passed, 1 failed"; exit 0
fi
log=$(mktemp)
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}:suppressions=$root/tests/shell/desktop_ubsan.supp"
xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- "$bin" 2>&1 | tee "$log"
passed=$(grep -c '^\[       OK \]' "$log")
failed=$(grep -cE '^\[  FAILED  \] [A-Za-z].*\([0-9]+ ms\)$' "$log")
# A crash before gtest's summary is a failure too.
grep -q '^\[==========\] .* ran\.' "$log" || failed=$((failed + 1))
rm -f "$log"
echo "desktop: $passed passed, $failed failed"
