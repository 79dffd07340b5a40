#!/usr/bin/env bash
# The interface's unit tests (Vitest, jsdom). Ends with "N passed, N failed".
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root/frontend"
report=$(mktemp)
npx vitest run --reporter=default --reporter=json --outputFile="$report"
read -r p f < <(node -e '
  try { const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
        console.log(r.numPassedTests, r.numFailedTests + (r.numTotalTestSuites === 0 ? 1 : 0)); }
  catch { console.log("0 1"); }' "$report")
rm -f "$report"
echo "frontend: $p passed, $f failed"
