#!/usr/bin/env bash
# Builds the plug-in, tif2bmp and tif_bench in Release and runs the
# benchmark in two parts on the same files, written once:
#   1. pinned to one core: the plug-in against libtiff, file by file, then
#      the wide page against the narrow one, the paging benchmark (time per
#      page on 200, 2,000 and 6,000 pages) and tif2bmp --info / --all on the
#      multi-page files; each ends with its table;
#   2. the thread benchmark: every compressed file on 1, 2, 4 and 8 threads,
#      unpinned unless THREAD_CPUS names the cores (taskset -c syntax).
#
#   scripts/bench.sh                          # 9 repetitions, medians
#   REPETITIONS=15 scripts/bench.sh
#   scripts/bench.sh --benchmark_filter=lzw   # extra flags go to both parts
#   THREAD_CPUS=2-9 scripts/bench.sh
#   TIF2BMP_RUNS=3 scripts/bench.sh           # tif2bmp timings: median of 3 (0: none)
#   BENCH_SMOKE=1 scripts/bench.sh            # CI: build, check, one short pass
#
# For steady figures run it on a quiet machine; part 1 pins itself to one
# core when taskset is there (CPU=n picks the core). Speed is reported,
# never asserted: the run fails only when something cannot be built, written
# or decoded.
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-release}
REPETITIONS=${REPETITIONS:-9}
CPU=${CPU:-2}
TIF2BMP_RUNS=${TIF2BMP_RUNS:-1}

scripts/install-packages.sh cmake make g++ libbenchmark-dev libtiff-dev libtiff-tools python3-pil python3-tifffile \
    zlib1g-dev libdeflate-dev libjpeg62-turbo-dev

cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DTIF_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc 2>/dev/null || echo 4)}" --target tif_bench tif_deflate_memory tif2bmp tif >/dev/null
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

smoke=()
flags=(--benchmark_repetitions="$REPETITIONS"
       --benchmark_enable_random_interleaving=true
       --benchmark_report_aggregates_only=true
       --benchmark_min_time=0.2)
if [ -n "${BENCH_SMOKE:-}" ]; then
    # Every file written (the small multi-page set), checked against
    # libtiff and decoded a few times; threads 1 and 2.
    smoke=(--smoke)
    flags=(--benchmark_min_time=0.01)
fi

files=$(mktemp -d "${TMPDIR:-/tmp}/tif_bench.XXXXXX")
trap 'rm -rf "$files"' EXIT
echo "Writing the benchmark files into $files ..."
/usr/bin/python3 bench/make_files.py "$files" "${smoke[@]}"

"${pin[@]}" "$BUILD_DIR/tif_bench" --files="$files" "${smoke[@]}" --tif2bmp-runs="$TIF2BMP_RUNS" "${flags[@]}" "$@"

thread_pin=()
if [ -n "${THREAD_CPUS:-}" ]; then
    thread_pin=(taskset -c "$THREAD_CPUS")
fi
echo
echo "Thread benchmark; load: $(cut -d' ' -f1-3 /proc/loadavg)"
"${thread_pin[@]}" "$BUILD_DIR/tif_bench" --files="$files" --threads "${smoke[@]}" "${flags[@]}" "$@"
