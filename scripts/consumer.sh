#!/usr/bin/env bash
# Builds tests/consumer, a host project that links tif::tif (a C++ host and
# the host guide's C example, docs/minimal_host.c), in both ways a project
# takes tif in, and runs it:
#   1. add_subdirectory of this source tree;
#   2. find_package(tif) from a prefix that this tree was installed into;
#      the installed tif2bmp then converts the sample with the installed
#      plug-in, and the C example must write the same BMP file;
#   3. pkg-config from the same prefix: the host guide's C host
#      (docs/minimal_host.c), compiled and linked with nothing but
#      `pkg-config --cflags --libs tif`, converts the sample to the same
#      BMP file as the installed tif2bmp.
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

scripts/install-packages.sh cmake make gcc g++ pkg-config zlib1g-dev libdeflate-dev libjpeg62-turbo-dev

rm -rf "$build"
mkdir -p "$build"

echo "consumer.sh: add_subdirectory"
cmake -S tests/consumer -B "$build/subdirectory" -DTIF_SOURCE="$root" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build/subdirectory" --target consumer minimal_host -j "$jobs" >/dev/null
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
"$build/package/minimal_host" samples/sample.tif "$build/minimal_host.bmp"
cmp "$build/sample.bmp" "$build/minimal_host.bmp"
echo "consumer.sh: the C host linked against the installed package wrote the same BMP file"

echo "consumer.sh: pkg-config from the installed prefix"
pc=$build/prefix/lib/pkgconfig/tif.pc
[ -f "$pc" ] || pc=$(find "$build/prefix" -name tif.pc -print -quit)
if [ -z "$pc" ] || [ ! -f "$pc" ]; then
    echo "consumer.sh: tif.pc was not installed" >&2
    exit 1
fi
export PKG_CONFIG_PATH=$(dirname "$pc")
echo "consumer.sh: pkg-config --cflags --libs tif: $(pkg-config --cflags --libs tif)"
# A plain C build; the run finds the libraries through the rpath that
# pkg-config's libdir gives.
cc docs/minimal_host.c $(pkg-config --cflags --libs tif) \
    -Wl,-rpath,"$(pkg-config --variable=libdir tif)" -o "$build/pkgconfig_host"
"$build/pkgconfig_host" samples/sample.tif "$build/pkgconfig-sample.bmp"
cmp "$build/pkgconfig-sample.bmp" "$build/sample.bmp"
echo "consumer.sh: the pkg-config host wrote the same BMP as tif2bmp"
