#!/usr/bin/env bash
# The sign-in journey with the real record-API client (frontend/journeys) against the local
# service, which this script starts on a free port with a fresh data folder. Node trusts the
# service's CA through NODE_EXTRA_CA_CERTS, which must be set before node starts.
# Ends with "signin: N passed, N failed".
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
service=${TESSARO_LOCALCLOUD:-}
if [ -z "$service" ]; then
  for dir in build-asan build; do
    if [ -x "$root/$dir/src/localcloud/tessaro-localcloud" ]; then service="$root/$dir/src/localcloud/tessaro-localcloud"; break; fi
  done
fi
if [ ! -x "$service" ]; then
  echo "no tessaro-localcloud built"; echo "signin: 0 passed, 1 failed"; exit 0
fi

work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$service" serve --data "$work/data" >"$work/out" 2>"$work/err" &
pid=$!
url=""
for _ in $(seq 1 300); do
  url=$(sed -n 's/^listening \(https:.*\)$/\1/p' "$work/out")
  [ -n "$url" ] && grep -q '^admin-token ' "$work/out" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$url" ]; then
  cat "$work/err"; echo "the local service did not start"; echo "signin: 0 passed, 1 failed"; exit 0
fi
key=$("$service" key --data "$work/data")

cd "$root/frontend"
NODE_EXTRA_CA_CERTS="$work/data/ca.pem" TESSARO_CLOUD_URL="$url" TESSARO_API_KEY="$key" \
  node --test --test-reporter=tap journeys/signin.test.mjs >"$work/tap" 2>&1
status=$?
cat "$work/tap"
passed=$(sed -n 's/^# pass \([0-9]*\)$/\1/p' "$work/tap" | tail -n 1)
failed=$(sed -n 's/^# fail \([0-9]*\)$/\1/p' "$work/tap" | tail -n 1)
passed=${passed:-0}
failed=${failed:-0}
if [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; then failed=1; fi
if [ $((passed + failed)) -eq 0 ]; then failed=1; fi
echo "signin: $passed passed, $failed failed"
