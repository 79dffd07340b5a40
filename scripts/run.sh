#!/usr/bin/env bash
# Sets everything up, then runs the product: the editor, as a window when a display exists,
# else in browser mode with its URL printed; with no TESSARO_CLOUD_URL it starts its own local
# service, as an installed editor does.
# Arguments go to the editor (for example --browser, --port N, --info). Given song files
# instead, it installs the batch tool from the local service's release server, cleans them
# through it and prints where the clean copies are.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh

data=${XDG_DATA_HOME:-$HOME/.local/share}/tessaro/localcloud
# The editor starts the local service itself (from build/src/localcloud) when no cloud address
# is configured, with the user's data folder above; the build's release folder is served with it.
export TESSARO_LOCALCLOUD_RELEASES="$root/build/releases"

if [ $# -gt 0 ] && [ -f "$1" ]; then
  # Songs to clean: the batch tool needs the service without the editor, so it is started here
  # on the same data folder the editor uses.
  service_pid=""
  trap 'if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null; wait "$service_pid" 2>/dev/null; fi' EXIT INT TERM
  url=${TESSARO_CLOUD_URL:-}
  if [ -z "$url" ]; then
    log=$(mktemp)
    build/src/localcloud/tessaro-localcloud serve --data "$data" --releases build/releases >"$log" 2>&1 &
    service_pid=$!
    for _ in $(seq 1 100); do
      grep -q '^listening ' "$log" && break
      kill -0 "$service_pid" 2>/dev/null || break
      sleep 0.1
    done
    url=$(sed -n 's/^listening //p' "$log" | head -n 1)
    [ -n "$url" ] || { echo "the local service did not start; see $log" >&2; exit 1; }
    echo "local service at $url"
    export TESSARO_CA_FILE="$data/ca.pem"
  fi
  tool=$(python3 scripts/install_tool.py "${TESSARO_RELEASES_URL:-$url}" "${TESSARO_CA_FILE:-}" \
           "${XDG_DATA_HOME:-$HOME/.local/share}/tessaro/bin")
  echo "batch tool: $tool ($("$tool" --version))"
  key=${TESSARO_API_KEY:-$(build/src/localcloud/tessaro-localcloud key --data "$data")}
  TESSARO_API_KEY="$key" TESSARO_API_BASE_URL="$url" "$tool" clean "$@"
  exit $?
fi

exec build/src/tessaro-editor "$@"
