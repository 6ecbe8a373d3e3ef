#!/usr/bin/env bash
# Builds everything and converts the bundled sample: every page of each
# samples/*.tif becomes build/sample/NAME-PAGE.bmp through build/tif2bmp,
# which loads build/libtif.so at run time; then each file's pages are listed
# with tif2bmp --info. On a fresh Debian machine it first installs what the
# build needs (as root, or through sudo).
#
#   scripts/sample.sh
#   BUILD_DIR=out scripts/sample.sh
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}

PACKAGES=(cmake make g++ libgtest-dev libbenchmark-dev libtiff-dev zlib1g-dev libdeflate-dev)

scripts/install-packages.sh "${PACKAGES[@]}"

jobs=$(nproc 2>/dev/null || echo 4)
cmake -S . -B "$BUILD_DIR"
cmake --build "$BUILD_DIR" -j "$jobs"

out="$BUILD_DIR/sample"
mkdir -p "$out"
for tif in samples/*.tif; do
    name=$(basename "$tif" .tif)
    "$BUILD_DIR/tif2bmp" --all "$tif" "$out/$name"
    echo "$tif:"
    "$BUILD_DIR/tif2bmp" --info "$tif"
done
echo "BMP files written to $out/:"
ls -l "$out"
