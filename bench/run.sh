#!/usr/bin/env bash
# Builds the decoder benchmarks in Release (build-bench) and runs them:
# throughput of the feed decoder against a bare expat scan on 10 MB and
# 100 MB documents (goal: at least 85% of the scan), and the peak RSS of
# streaming a 100 MB document (goal: under 40 MB).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDRUMO_BENCH=ON \
  -DDRUMO_TESTS=OFF >/dev/null
ninja -C "$build" drumo_bench drumo_decode_memory

"$build/bench/drumo_bench" --benchmark_out="$build/decode_bench.json" --benchmark_out_format=json
python3 - "$build/decode_bench.json" <<'PY'
import json, sys
runs = {b["name"]: b["bytes_per_second"] for b in json.load(open(sys.argv[1]))["benchmarks"]}
for size in ("10", "100"):
    scan, dec = runs[f"BM_BareExpatScan/{size}"], runs[f"BM_FeedDecoder/{size}"]
    print(f"{size} MB: decoder {dec / 1e6:.0f} MB/s, bare scan {scan / 1e6:.0f} MB/s, "
          f"{100 * dec / scan:.0f}% of the scan (goal >= 85%)")
PY
"$build/bench/drumo_decode_memory"
