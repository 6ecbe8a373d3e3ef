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

PACKAGES=(cmake make g++ libgtest-dev libbenchmark-dev libtiff-dev)

missing=()
for package in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done

if ((${#missing[@]} > 0)); then
    echo "Installing: ${missing[*]}"
    if [[ $(id -u) -eq 0 ]]; then
        as_root=()
    elif command -v sudo >/dev/null; then
        as_root=(sudo)
    else
        echo "Missing packages and no way to install them: ${missing[*]}" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    "${as_root[@]}" apt-get update
    "${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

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
