#!/usr/bin/env bash
# Peak resident memory of the server while it streams (a) the zip of a 64 MiB and of a 2 GiB
# session and (b) the JSON reply of a 64 MiB sample file. Memory that does not grow with the
# session's size shows the zip is streamed; a peak well below the reply's size shows the
# reply is not built in memory.
# Usage: bench/data_memory.sh [build-dir]   (run from the repository root)
set -euo pipefail
build=${1:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQV_BENCH=ON -DQV_TESTS=OFF -DQV_SANITIZE=OFF >/dev/null
cmake --build "$build" -j2 --target quelvane-webui >/dev/null
binary=$(cd "$build" && pwd)/quelvane-webui

dir=$(mktemp -d -t qv-data-memory.XXXXXX)
trap 'rm -rf "$dir"' EXIT
data=$dir/data
mkdir -p "$data/bitstreams" "$dir/work"
echo '{"sampling_freq_hz":250000000,"data_width_bytes":4,"data_bits":16,"adc_bits":14,"voltage_scale_v":1.0}' \
  >"$data/bitstreams/250-12-sum-1024.json"

# Sample-like files: a noisy decaying 12 MHz burst in 32-bit words.
/usr/bin/python3 - "$data" <<'PY'
import os, sys
import numpy as np
data = sys.argv[1]
rng = np.random.default_rng(1)
t = (np.arange(16 << 20) % 16384) * 0.004
words = (8192 * (0.8 * np.sin(t * 75.398) * np.exp(-t / 20))).astype(np.int32)
def write(session, count):
    os.makedirs(os.path.join(data, session), exist_ok=True)
    for k in range(count):
        noisy = (words + rng.integers(-80, 80, words.size, dtype=np.int32)) & 0xFFFF
        noisy.astype("<u4").tofile(os.path.join(data, session, f"20240101120000000_250-12-sum-1024_{k:03d}.bin"))
write("small", 1)    # 64 MiB
write("big", 32)     # 2 GiB
PY

port=$((20000 + RANDOM % 20000))
# Runs the server under /usr/bin/time, fetches one URL, stops the server; prints the bytes
# received and the peak resident set of the server in MiB.
measure() {
  local url=$1
  (cd "$dir/work" && QUELVANE_DATA_DIR=$data XDG_CONFIG_HOME=$dir/config WEBUI_PORT=$port \
    exec /usr/bin/time -v -o "$dir/time.txt" "$binary" >"$dir/server.out" 2>"$dir/server.err") &
  local wrapper=$!
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/api/data" && break; sleep 0.1; done
  local start=$(date +%s.%N)
  local bytes=$(curl -s "http://127.0.0.1:$port$url" | wc -c)
  local end=$(date +%s.%N)
  kill -INT "$(pgrep -P "$wrapper")"  # the server, child of /usr/bin/time
  wait "$wrapper" || true
  local rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$dir/time.txt")
  printf '%-44s %8.1f MB sent in %6.1f s, server peak RSS %6.1f MiB\n' "$url" \
    "$(echo "$bytes / 1000000" | bc -l)" "$(echo "$end - $start" | bc -l)" "$(echo "$rss / 1024" | bc -l)"
}

measure "/api/data"
measure "/api/data/download?session=small"
measure "/api/data/download?session=big"
measure "/api/data/parse?session=small&file=20240101120000000_250-12-sum-1024_000.bin"
