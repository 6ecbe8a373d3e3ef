#!/usr/bin/env bash
# Builds the libFuzzer target (clang, AddressSanitizer, UndefinedBehavior-
# Sanitizer) in build-fuzz/ and runs it from the seed corpus and the kept
# crashers for a bounded time. Inputs that crash, hang or break a check land
# in build-fuzz/findings/ and make the script fail.
#
#   scripts/fuzz.sh                 # 180 s, one job
#   FUZZ_SECONDS=600 FUZZ_JOBS=5 scripts/fuzz.sh   # 5 jobs of 600 s each, in parallel
#   FUZZ_EXTRA_ARGS="-len_control=0" scripts/fuzz.sh   # more libFuzzer flags
#   BUILD_JOBS=6 scripts/fuzz.sh    # build jobs (default: all cores)
set -euo pipefail

cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR=${BUILD_DIR:-build-fuzz}
FUZZ_SECONDS=${FUZZ_SECONDS:-180}
FUZZ_JOBS=${FUZZ_JOBS:-1}
# Per-input limits: a hang is an input that runs longer than this, and no
# input may need more memory than this.
FUZZ_TIMEOUT=${FUZZ_TIMEOUT:-10}
FUZZ_RSS_MB=${FUZZ_RSS_MB:-2048}

# clang with its sanitizer and libFuzzer runtimes.
scripts/install-packages.sh cmake make clang libclang-rt-14-dev zlib1g-dev libdeflate-dev libjpeg62-turbo-dev

cmake -S . -B "$BUILD_DIR" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTIF_FUZZ=ON -DTIF_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" --target tif_fuzzer -j "${BUILD_JOBS:-$(nproc 2>/dev/null || echo 4)}"

# The working corpus grows while fuzzing; the kept seeds and crashers are
# read from their folders and never written to.
WORK="$ROOT/fuzz/corpus-work"
FINDINGS="$ROOT/$BUILD_DIR/findings"
rm -rf "$FINDINGS"
mkdir -p "$WORK" "$FINDINGS"

args=(-max_total_time="$FUZZ_SECONDS" -timeout="$FUZZ_TIMEOUT" -rss_limit_mb="$FUZZ_RSS_MB"
      -malloc_limit_mb="$FUZZ_RSS_MB" -max_len=16384 -dict="$ROOT/fuzz/tif.dict"
      -artifact_prefix="$FINDINGS/" -print_final_stats=1)
# shellcheck disable=SC2206
args+=(${FUZZ_EXTRA_ARGS:-})
if ((FUZZ_JOBS > 1)); then
    args+=(-jobs="$FUZZ_JOBS" -workers="$FUZZ_JOBS")
fi

status=0
(cd "$FINDINGS" && "$ROOT/$BUILD_DIR/tif_fuzzer" "${args[@]}" "$WORK" "$ROOT/fuzz/seeds" "$ROOT/fuzz/crashers") || status=$?
if ((FUZZ_JOBS > 1)); then
    tail -n 5 "$FINDINGS"/fuzz-*.log 2>/dev/null || true
fi

shopt -s nullglob
found=("$FINDINGS"/crash-* "$FINDINGS"/timeout-* "$FINDINGS"/oom-* "$FINDINGS"/leak-* "$FINDINGS"/slow-unit-*)
if ((status != 0 || ${#found[@]} > 0)); then
    echo "fuzz: the fuzzer found problems (exit $status): ${found[*]}" >&2
    echo "fuzz: fix each one and keep its input in fuzz/crashers/" >&2
    exit 1
fi
echo "fuzz: ${FUZZ_SECONDS}s x ${FUZZ_JOBS} job(s), no findings"
