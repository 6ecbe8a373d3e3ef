#!/usr/bin/env bash
# Builds the plug-in and runs every test. On a fresh Debian machine it first
# installs what the build and the tests need (as root, or through sudo).
#
#   scripts/test.sh            # configure build/, build, run ctest
#   BUILD_DIR=out scripts/test.sh
#   TIF_SIMD=OFF scripts/test.sh   # the plain byte loops only, in build-scalar/,
#                                  # and Deflate through zlib only (no libdeflate)
#   TIF_LIBDEFLATE=OFF scripts/test.sh   # zlib only, with the vector code
set -euo pipefail

cd "$(dirname "$0")/.."
TIF_SIMD=${TIF_SIMD:-ON}
# The build of plain twins: no vector code and no whole-block Deflate path.
if [[ $TIF_SIMD == OFF ]]; then
    TIF_LIBDEFLATE=${TIF_LIBDEFLATE:-OFF}
else
    TIF_LIBDEFLATE=${TIF_LIBDEFLATE:-ON}
fi
if [[ $TIF_SIMD == OFF ]]; then
    BUILD_DIR=${BUILD_DIR:-build-scalar}
else
    BUILD_DIR=${BUILD_DIR:-build}
fi

PACKAGES=(cmake make g++ clang libgtest-dev libbenchmark-dev libtiff-dev libtiff-tools python3-pil
    zlib1g-dev libdeflate-dev libjpeg62-turbo-dev python3-tifffile)

scripts/install-packages.sh "${PACKAGES[@]}"

jobs=$(nproc 2>/dev/null || echo 4)
cmake -S . -B "$BUILD_DIR" -DTIF_SIMD="$TIF_SIMD" -DTIF_LIBDEFLATE="$TIF_LIBDEFLATE"
cmake --build "$BUILD_DIR" -j "$jobs"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$jobs"
