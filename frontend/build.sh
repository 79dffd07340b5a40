#!/usr/bin/env bash
# Builds the interface bundle into the folder given (the CMake build embeds it from there).
set -euo pipefail
out=${1:?usage: build.sh OUTDIR}
cd "$(dirname "${BASH_SOURCE[0]}")"
if [ ! -d node_modules ]; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
fi
npx tsc --noEmit -p tsconfig.json
npx vite build --outDir "$out" --emptyOutDir --logLevel warn
