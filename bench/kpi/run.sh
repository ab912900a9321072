#!/usr/bin/env bash
# Builds and runs the KPI benchmarks: extraction against CPython's re on the same
# patterns, and collection of 20 monitors. Release build in build-bench (or $BENCH_BUILD_DIR).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_BENCH=ON -DVESK_BUILD_TESTS=OFF \
  -DVESK_BUILD_GUI=OFF > /dev/null
cmake --build "$build" -j2 --target kpi_extract_bench kpi_collect_bench
echo "== extraction: _parse_kpis against CPython re, 1 MiB pages"
python3 "$here/compare_extraction.py" "$build/bin/kpi_extract_bench" --seconds "${BENCH_SECONDS:-3}"
echo "== collection: POST /api/scrape-kpis with 20 URLs"
"$build/bin/kpi_collect_bench" --seconds "${BENCH_SECONDS:-3}"
