#!/usr/bin/env bash
# Sets up this machine, builds the Web UI and starts it (arguments are passed on).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh release
exec ./build/quelvane-webui "$@"
