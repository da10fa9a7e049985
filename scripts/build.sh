#!/usr/bin/env bash
# build.sh release|test — builds the front end and the program.
#   release: build/ (optimised), the program only
#   test:    build-test/ (address and undefined-behaviour sanitizers), program and tests
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
jobs=$(nproc)

if [[ -x frontend/build.sh ]]; then
  frontend/build.sh
fi

case "$kind" in
  release)
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TESTS=OFF >/dev/null
    cmake --build build -j"$jobs" --target quelvane-webui
    ;;
  test)
    cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_TESTS=ON >/dev/null
    cmake --build build-test -j"$jobs"
    ;;
  *)
    echo "usage: $0 release|test" >&2
    exit 2
    ;;
esac
