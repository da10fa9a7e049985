#!/usr/bin/env bash
# Builds the browser front end into webui/static/ (index.html, assets/, viewer.html, favicon.svg).
# Idempotent and quick when nothing changed: dependencies are installed only when the lock file
# changed, and the build is skipped when no source file changed since the last build.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
out="$here/../webui/static"
cd "$here"

if ! command -v npm >/dev/null; then
  echo "frontend/build.sh: npm not found (install Node.js 20 or newer)" >&2
  exit 1
fi

lock_sum="$(sha256sum package-lock.json | cut -d' ' -f1)"
if [[ ! -f node_modules/.lock-sum || "$(cat node_modules/.lock-sum)" != "$lock_sum" ]]; then
  echo "frontend: installing dependencies (npm ci)"
  npm ci --no-audit --no-fund --loglevel=error
  echo "$lock_sum" >node_modules/.lock-sum
fi

src_sum="$(
  find src public index.html viewer.html vite.config.ts vite.viewer.config.ts tsconfig.json package-lock.json \
    -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1
)"
# The outputs are checked too: a checkout or a hand edit may have replaced them since.
out_sum() { (cd "$out" && sha256sum index.html viewer.html 2>/dev/null) | sha256sum | cut -d' ' -f1; }
if [[ -f node_modules/.build-sum && "$(cat node_modules/.build-sum)" == "$src_sum $(out_sum)" ]]; then
  echo "frontend: up to date"
  exit 0
fi

echo "frontend: building into webui/static"
npm run --silent build
echo "$src_sum $(out_sum)" >node_modules/.build-sum
