#!/usr/bin/env bash
# Data pipeline speed against a Python + numpy reference doing the same jobs on the same files,
# in the same run: decoding a 64 MiB sample file to the JSON reply, its CSV export, PNG
# rendering of a 16,384-sample file, and processCollectedData over 500 such files.
# Usage: bench/data_bench.sh [build-dir]   (run from the repository root)
set -euo pipefail
build=${1:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQV_BENCH=ON -DQV_TESTS=OFF -DQV_SANITIZE=OFF >/dev/null
cmake --build "$build" -j2 --target data_bench >/dev/null

dir=$(mktemp -d -t qv-data-bench.XXXXXX)
trap 'rm -rf "$dir"' EXIT
QV_BENCH_DIR=$dir "$build/bench/data_bench" \
  --benchmark_filter='BM_(DecodeToJSONReply|CSVExport|PNGRender/16384|ProcessCollectedData)' \
  --benchmark_out="$dir/ours.json" --benchmark_out_format=json >&2
/usr/bin/python3 bench/data_reference.py "$dir" >"$dir/reference.json"

/usr/bin/python3 - "$dir/ours.json" "$dir/reference.json" <<'PY'
import json, sys
ours = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
ref = json.load(open(sys.argv[2]))
def ours_s(name):
    b = ours[name]
    scale = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9, "s": 1.0}[b["time_unit"]]
    return b["real_time"] * scale, b["cpu_time"] * scale
rows = [
    ("decode 64 MiB -> JSON reply", "BM_DecodeToJSONReply/real_time", "decode_json"),
    ("CSV export of the 64 MiB file", "BM_CSVExport/real_time", "csv"),
    ("PNG of 16,384 samples", "BM_PNGRender/16384/real_time", "png_16384"),
    ("processCollectedData, 500 files", "BM_ProcessCollectedData/iterations:3/real_time", "collect_500"),
]
print(f"{'job':34} {'ours wall/cpu (s)':>20} {'numpy wall/cpu (s)':>20} {'ratio wall':>11} {'ratio cpu':>10}")
for label, name, key in rows:
    wall, cpu = ours_s(name)
    rw, rc = ref[key]["wall"], ref[key]["cpu"]
    print(f"{label:34} {wall:9.4f}/{cpu:<9.4f} {rw:10.4f}/{rc:<9.4f} {rw / wall:10.1f}x {rc / cpu:9.1f}x")
print(f"JSON reply: ours {ours['BM_DecodeToJSONReply/real_time']['json_MB']:.0f} MB, "
      f"reference {ref['json_MB']:.0f} MB (Python writes float32 values with double digits)")
PY
