#!/usr/bin/env bash
# Sets up this machine, builds everything with sanitizers and runs every test:
# unit and integration tests (CTest), then the browser tests when the front end exists.
set -uo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh || exit 1
./scripts/build.sh test || { echo "TESTS: FAILED (build)"; exit 1; }

failed=()
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1
if ! ctest --test-dir build-test -j"$(nproc)" --output-on-failure --timeout 600; then
  failed+=("unit/integration")
fi

if [[ -x tests/e2e/run.sh ]]; then
  if ! tests/e2e/run.sh "$PWD/build-test/quelvane-webui"; then
    failed+=("browser")
  fi
fi

if ((${#failed[@]})); then
  echo "TESTS: FAILED (${failed[*]})"
  exit 1
fi
echo "TESTS: PASSED"
