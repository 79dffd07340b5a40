#!/usr/bin/env bash
# Sets everything up, then runs the product: the application info and FFmpeg status for now.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh
exec build/src/tessaro-editor --info "$@"
