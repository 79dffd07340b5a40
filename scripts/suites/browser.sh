#!/usr/bin/env bash
# Browser mode end to end: Playwright drives Debian's Chromium against
# `tessaro-editor --browser` and `tessaro-localcloud`, the sanitizer build's when there is one
# (it carries the test hooks; the product build in build/ does not). Screenshots of each screen
# go to the folder printed at the end. Ends with "N passed, N failed".
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
editor=${TESSARO_EDITOR:-}
if [ -z "$editor" ]; then
  for dir in build-asan build; do
    if [ -x "$root/$dir/src/tessaro-editor" ]; then editor="$root/$dir/src/tessaro-editor"; break; fi
  done
fi
service=${TESSARO_LOCALCLOUD:-}
if [ -z "$service" ]; then
  for dir in build-asan build; do
    if [ -x "$root/$dir/src/localcloud/tessaro-localcloud" ]; then service="$root/$dir/src/localcloud/tessaro-localcloud"; break; fi
  done
fi
if [ ! -x "$editor" ] || [ ! -x "$service" ]; then
  echo "no editor at '$editor' or no local service at '$service'"; echo "browser: 0 passed, 1 failed"; exit 0
fi
cd "$root/frontend"
rm -f test-results/results.json
screens=${TESSARO_SCREENSHOTS:-$root/frontend/screenshots}
rm -rf "$screens"
TESSARO_EDITOR="$editor" TESSARO_LOCALCLOUD="$service" TESSARO_SCREENSHOTS="$screens" PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 \
  npx playwright test
echo "browser: screenshots of every screen at 1280x800 and 1024x768 in $screens"
read -r p f < <(node -e '
  try { const s = JSON.parse(require("fs").readFileSync("test-results/results.json", "utf8")).stats;
        const failed = s.unexpected + (s.expected + s.flaky + s.unexpected === 0 ? 1 : 0);
        console.log(s.expected + s.flaky, failed); }
  catch { console.log("0 1"); }')
echo "browser: $p passed, $f failed"
