#!/usr/bin/env bash
# SHA-256 throughput of sha256FileOf against sha256sum on the same 256 MiB file (page cache warm
# for both), and the listing of 50 artifacts of 8 MiB each, first call against cached call.
# Usage: bench/bitstream_digest.sh [build directory configured with -DQV_BENCH=ON]
set -euo pipefail
build=${1:-build-bench}
bin="$build/bench/bitstream_bench"
[[ -x $bin ]] || { echo "build $bin first (cmake -DQV_BENCH=ON -DCMAKE_BUILD_TYPE=Release)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file="$work/bench.bit.bin"
head -c $((256 << 20)) /dev/urandom >"$file"
sha256sum "$file" >/dev/null  # warm the page cache

start=$(date +%s%N)
sha256sum "$file" >/dev/null
end=$(date +%s%N)
tool_ms=$(((end - start) / 1000000))

out=$(QV_BENCH_SHA_FILE="$file" TMPDIR="$work" "$bin" --benchmark_format=json)
ours_ms=$(python3 -c '
import json, sys
runs = {b["name"]: b for b in json.load(sys.stdin)["benchmarks"]}
print(round(runs["BM_Sha256FileOf/iterations:3"]["real_time"]))
for name in ("BM_ListingFirstCall/iterations:3", "BM_ListingCached"):
    print(name.split("/")[0], round(runs[name]["real_time"], 3), "ms", file=sys.stderr)
' <<<"$out")

echo "sha256sum:    ${tool_ms} ms for 256 MiB"
echo "sha256FileOf: ${ours_ms} ms for 256 MiB"
python3 -c "print(f'ratio sha256FileOf / sha256sum: {$ours_ms / max($tool_ms, 1):.2f}')"
