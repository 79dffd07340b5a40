#!/usr/bin/env bash
# Sets everything up, then runs the product: the local service (when it is built) and the
# editor, as a window when a display exists, else in browser mode with its URL printed.
# Arguments go to the editor (for example --browser, --port N, --info). Given song files
# instead, it installs the batch tool from the local service's release server, cleans them
# through it and prints where the clean copies are.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh

service_pid=""
cleanup() {
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT INT TERM

# The local service stands in for the cloud unless the environment names another one.
if [ -z "${TESSARO_CLOUD_URL:-}" ] && [ -x build/src/localcloud/tessaro-localcloud ]; then
  data=${TESSARO_LOCALCLOUD_DATA:-$HOME/.tessaro/localcloud}
  log=$(mktemp)
  build/src/localcloud/tessaro-localcloud serve --data "$data" --releases build/releases >"$log" 2>&1 &
  service_pid=$!
  for _ in $(seq 1 100); do
    grep -q '^listening ' "$log" && break
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
  done
  url=$(sed -n 's/^listening //p' "$log" | head -n 1)
  if [ -n "$url" ]; then
    export TESSARO_CLOUD_URL="$url" TESSARO_RELEASES_URL="$url" TESSARO_CA_FILE="$data/ca.pem"
    echo "local service at $url"
    export TESSARO_LOCALCLOUD_DATA_DIR="$data"
  else
    echo "the local service did not start; see $log" >&2
  fi
fi

if [ $# -gt 0 ] && [ -f "$1" ]; then
  if [ -z "${TESSARO_LOCALCLOUD_DATA_DIR:-}" ]; then
    echo "cleaning songs needs the local service" >&2
    exit 1
  fi
  tool=$(python3 scripts/install_tool.py "$TESSARO_RELEASES_URL" "$TESSARO_CA_FILE" \
           "${XDG_DATA_HOME:-$HOME/.local/share}/tessaro/bin")
  echo "batch tool: $tool ($("$tool" --version))"
  TESSARO_API_KEY=$(build/src/localcloud/tessaro-localcloud key --data "$TESSARO_LOCALCLOUD_DATA_DIR") \
    TESSARO_API_BASE_URL="$TESSARO_CLOUD_URL" "$tool" clean "$@"
  exit $?
fi

build/src/tessaro-editor "$@"
