#!/usr/bin/env bash
# Remote benchmarks against a simulated board (root): the round trip of `ssh … true` that every
# remote operation pays, and rsync of a directory of 64 KiB files from the board against plain
# `ssh cat` of the same bytes.
#
#   bench/run-remote.sh [BUILD_DIR]      BUILD_DIR holds bench/process_bench (cmake -DQV_BENCH=ON)
#   QV_BENCH_MB=1024                     size of the directory (MiB)
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=$(realpath "${1:-$ROOT/build-bench}")
BS=$ROOT/tests/support/boardsim
MB=${QV_BENCH_MB:-1024}
SSH_OPTS=(-o StrictHostKeyChecking=accept-new)

[[ $(id -u) -eq 0 ]] || { echo "run-remote.sh: needs root (board simulator)" >&2; exit 1; }
BOARDSIM_STATE=$(mktemp -d /tmp/qv-bench-remote.XXXXXX)
export BOARDSIM_STATE
LOCAL=$(mktemp -d /tmp/qv-bench-local.XXXXXX)
cleanup() {
    "$BS" down --all >/dev/null 2>&1 || true
    rm -rf "$BOARDSIM_STATE" "$LOCAL"
}
trap cleanup EXIT

eval "$("$BS" up bench --no-project)"
echo "board: $BOARD_TARGET"

now() { date +%s.%N; }
rate() { awk -v mb="$MB" -v t0="$1" -v t1="$2" 'BEGIN { printf "%.1f s, %.1f MiB/s", t1 - t0, mb / (t1 - t0) }'; }

echo
echo "== ssh round trip (a new connection per call)"
if [[ -x $BUILD/bench/process_bench ]]; then
    "$BS" client -- env QV_BENCH_HOST="$BOARD_HOST" "$BUILD/bench/process_bench" \
        --benchmark_filter=BM_SSHRoundTrip
else
    echo "(no $BUILD/bench/process_bench: build with -DQV_BENCH=ON for the runner's figure)"
fi
if command -v hyperfine >/dev/null; then
    "$BS" client -- hyperfine -N --warmup 3 --runs 30 "ssh ${SSH_OPTS[*]} -- root@$BOARD_HOST true"
fi

echo
echo "== $MB MiB in 64 KiB files from the board"
"$BS" exec bench -- sh -c "mkdir -p /root/bulk && cd /root/bulk &&
    head -c $((MB * 1024 * 1024)) /dev/urandom | split -b 65536 -a 5 - f && ls | wc -l" |
    { read -r n; echo "files: $n"; }

t0=$(now)
"$BS" client -- ssh "${SSH_OPTS[@]}" -- "root@$BOARD_HOST" 'cd /root/bulk && cat -- *' >/dev/null
t1=$(now)
echo "ssh cat to /dev/null:        $(rate "$t0" "$t1")"

t0=$(now)
"$BS" client -- ssh "${SSH_OPTS[@]}" -- "root@$BOARD_HOST" 'cd /root/bulk && cat -- *' >"$LOCAL/all.bin"
t1=$(now)
echo "ssh cat to one local file:   $(rate "$t0" "$t1")"
rm -f "$LOCAL/all.bin"

t0=$(now)
"$BS" client -- rsync -a -e "ssh ${SSH_OPTS[*]}" -- "root@$BOARD_HOST:/root/bulk/" "$LOCAL/rsync/"
t1=$(now)
echo "rsync -a to a new directory: $(rate "$t0" "$t1") ($(find "$LOCAL/rsync" -type f | wc -l) files)"
rm -rf "$LOCAL/rsync"

t0=$(now)
"$BS" client -- rsync -a --remove-source-files -e "ssh ${SSH_OPTS[*]}" -- \
    "root@$BOARD_HOST:/root/bulk/" "$LOCAL/rsync/"
t1=$(now)
echo "rsync -a --remove-source-files: $(rate "$t0" "$t1")"
