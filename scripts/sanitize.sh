#!/usr/bin/env bash
# Builds the whole test suite with clang twice and runs it: under
# AddressSanitizer + UndefinedBehaviorSanitizer in build-asan/, and under
# ThreadSanitizer in build-tsan/. Every sanitizer report stops the test that
# triggered it (-fno-sanitize-recover=all, halt_on_error), so any report
# fails the script.
#
#   scripts/sanitize.sh                  # both builds
#   SANITIZE=asan scripts/sanitize.sh    # only one of them: asan or tsan
#   JOBS=6 scripts/sanitize.sh           # build and test jobs (default: all cores)
set -euo pipefail

cd "$(dirname "$0")/.."
SANITIZE=${SANITIZE:-asan tsan}
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 4)}

scripts/install-packages.sh cmake make clang libclang-rt-14-dev libgtest-dev libtiff-dev libtiff-tools python3-pil \
    zlib1g-dev libdeflate-dev libjpeg62-turbo-dev python3-tifffile

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1}
# Thread-local blocks are not scanned for leaks: LeakSanitizer (clang 14)
# crashes at exit reading the dynamic thread-local vector of a process
# that loaded and unloaded a library with thread-local data, as tif2bmp
# does with libtif.so and libjpeg-turbo's SIMD flags. The plug-in keeps no
# pointer in thread-local storage, so no leak can hide there; the
# library's own thread-local vectors, then unreferenced, are suppressed
# silently, as is what glibc keeps only there (scripts/lsan.supp).
export LSAN_OPTIONS=${LSAN_OPTIONS:-use_tls=0:print_suppressions=0:suppressions=$PWD/scripts/lsan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# One build: configure with clang and the given sanitizers, build every test
# (the benchmark is left out), run the suite.
run_build() {
    local dir=$1 sanitizers=$2
    echo "sanitize: $sanitizers in $dir"
    cmake -S . -B "$dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTIF_SANITIZE="$sanitizers" \
        -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >/dev/null
    cmake --build "$dir" -j "$JOBS"
    ctest --test-dir "$dir" --output-on-failure -j "$JOBS"
}

for kind in $SANITIZE; do
    case $kind in
        asan) run_build build-asan address,undefined ;;
        tsan) run_build build-tsan thread ;;
        *) echo "sanitize: unknown build '$kind' (asan or tsan)" >&2; exit 2 ;;
    esac
done
echo "sanitize: all clean"
