#!/usr/bin/env bash
# Builds the plug-in as the 32-bit Windows DLL (build-win32/tif.dll) with
# Debian's mingw-w64 and tests it under Wine:
#   1. installs what it needs (the i386 architecture for wine32, mingw-w64,
#      wine, GoogleTest's sources, libtiff's tools and library, Pillow) as
#      root or through sudo;
#   2. builds libtif.so, the Linux tif2bmp and the Linux twin of the Wine
#      host program, checks the Linux library with it, builds the program
#      that writes what GDI should draw (from libtiff), and writes the
#      fixtures both decode;
#   3. cross-builds tif.dll, tif2bmp.exe beside it, the Wine host program,
#      the GDI check and the test suite;
#   4. starts Wine once in a private prefix inside the build directory, then
#      runs every Wine test through ctest.
# Exits non-zero on any failure.
#
#   scripts/windows.sh
#   BUILD_DIR=out JOBS=4 scripts/windows.sh
set -euo pipefail

cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD_DIR:-build-win32}
case $build in /*) ;; *) build=$root/$build ;; esac
jobs=${JOBS:-$(nproc 2>/dev/null || echo 4)}

# ---- 1. Tools ------------------------------------------------------------------
# wine32 is an i386 package: the architecture has to be known to dpkg before
# apt-get can install it.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    echo "windows.sh: adding the i386 architecture"
    if [[ $(id -u) -eq 0 ]]; then
        dpkg --add-architecture i386
    else
        sudo dpkg --add-architecture i386
    fi
    # A new architecture needs fresh package lists even when nothing else is
    # missing; install-packages.sh updates them before installing.
fi
scripts/install-packages.sh cmake make g++ g++-mingw-w64-i686-posix wine wine32:i386 \
    googletest libtiff-tools libtiff-dev python3-pil zlib1g-dev libdeflate-dev libz-mingw-w64-dev

mkdir -p "$build"

# ---- 2. The Linux reference ------------------------------------------------------
native=$build/native
cmake -S "$root" -B "$native" -DTIF_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$native" --target tif tif_native_host tif2bmp -j "$jobs"
# What each fixture page should look like when GDI draws it, from libtiff.
c++ -std=c++17 -O2 -Wall -Wextra -Werror "$root/tests/wine/gdi_expect.cpp" -o "$native/tif_gdi_expect" -ltiff
"$native/tif_native_host" --library "$native/libtif.so" --checks
echo "windows.sh: $(bash tests/wine/make_fixtures.sh "$build/fixtures") fixtures in $build/fixtures"

# ---- 3. The DLL and its tests ------------------------------------------------------
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DTIF_NATIVE_DIR="$native" -DTIF_WINE_FIXTURES="$build/fixtures" >/dev/null
cmake --build "$build" --target tif_wine_tests -j "$jobs"
cmake --build "$build" --target tif_wine_gtests -j "$jobs"

# ---- 4. Under Wine -----------------------------------------------------------------
# The first start creates the prefix (a minute or more on a fresh machine);
# done here once, the tests that follow start at once.
echo "windows.sh: starting Wine in $build/wineprefix"
"$build/wine-run.sh" --boot
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs"
