#!/usr/bin/env bash
# Builds the plug-in and tif_bench in Release and runs the benchmark: the
# plug-in against libtiff on the same files, in one run, ending with the
# table of MB/s, ratios and targets.
#
#   scripts/bench.sh                          # 9 repetitions, medians
#   REPETITIONS=15 scripts/bench.sh
#   scripts/bench.sh --benchmark_filter=lzw   # extra flags go to tif_bench
#   BENCH_SMOKE=1 scripts/bench.sh            # CI: build, one short pass
#
# For steady figures run it on a quiet machine; it pins itself to one core
# when taskset is there (CPU=n picks the core). Speed is reported, never
# asserted: the run fails only when something cannot be built or decoded.
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-release}
REPETITIONS=${REPETITIONS:-9}
CPU=${CPU:-2}

scripts/install-packages.sh cmake make g++ libbenchmark-dev libtiff-dev libtiff-tools python3-pil

cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DTIF_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc 2>/dev/null || echo 4)" --target tif_bench >/dev/null
if [ ! -x "$BUILD_DIR/tif_bench" ]; then
    echo "bench.sh: tif_bench was not built (Google Benchmark or libtiff missing)" >&2
    exit 1
fi

pin=()
if command -v taskset >/dev/null && taskset -c "$CPU" true 2>/dev/null; then
    pin=(taskset -c "$CPU")
fi

echo "Machine: $(grep -m1 'model name' /proc/cpuinfo 2>/dev/null | cut -d: -f2- | sed 's/^ *//'), $(nproc) cores"
echo "Compiler: $(c++ --version | head -1); flags: $(grep -m1 '^CMAKE_CXX_FLAGS_RELEASE' "$BUILD_DIR/CMakeCache.txt" | cut -d= -f2-)"
echo "Load: $(cut -d' ' -f1-3 /proc/loadavg)"

if [ -n "${BENCH_SMOKE:-}" ]; then
    # Every file written, checked against libtiff and decoded a few times.
    exec "${pin[@]}" "$BUILD_DIR/tif_bench" --benchmark_min_time=0.01 "$@"
fi

exec "${pin[@]}" "$BUILD_DIR/tif_bench" \
    --benchmark_repetitions="$REPETITIONS" \
    --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true \
    --benchmark_min_time=0.2 \
    "$@"
