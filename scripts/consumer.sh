#!/usr/bin/env bash
# Builds tests/consumer, a host project that links tif::tif, in both ways a
# project takes tif in, and runs it:
#   1. add_subdirectory of this source tree;
#   2. find_package(tif) from a prefix that this tree was installed into;
#      the installed tif2bmp then converts the sample with the installed
#      plug-in.
# Everything lands in build-consumer/ (or $BUILD_DIR), which starts empty.
# Exits non-zero on any failure.
#
#   scripts/consumer.sh
#   BUILD_DIR=out JOBS=4 scripts/consumer.sh
set -euo pipefail

cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD_DIR:-build-consumer}
case $build in /*) ;; *) build=$root/$build ;; esac
jobs=${JOBS:-$(nproc 2>/dev/null || echo 4)}

scripts/install-packages.sh cmake make g++ zlib1g-dev libdeflate-dev libjpeg62-turbo-dev

rm -rf "$build"
mkdir -p "$build"

echo "consumer.sh: add_subdirectory"
cmake -S tests/consumer -B "$build/subdirectory" -DTIF_SOURCE="$root" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build/subdirectory" --target consumer -j "$jobs" >/dev/null
"$build/subdirectory/consumer"

echo "consumer.sh: find_package from an installed prefix"
cmake -S "$root" -B "$build/tif" -DTIF_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build/tif" --target tif tif2bmp -j "$jobs" >/dev/null
cmake --install "$build/tif" --prefix "$build/prefix" >/dev/null
cmake -S tests/consumer -B "$build/package" -DCMAKE_PREFIX_PATH="$build/prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build/package" -j "$jobs" >/dev/null
"$build/package/consumer"
"$build/prefix/bin/tif2bmp" samples/sample.tif "$build/sample.bmp"
echo "consumer.sh: the installed tif2bmp wrote $(stat -c %s "$build/sample.bmp") bytes"
