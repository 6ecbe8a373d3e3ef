#!/bin/sh
# compare_decode.sh WINE_RUN HOST_EXE NATIVE_HOST LIBTIF_SO FIXTURES
# Decodes every fixture with the Windows DLL under Wine and with libtif.so
# on Linux, through the same host program, and fails unless both print the
# same lines (DIB headers, row digests, return codes and messages).
set -eu
wine_run=$1 host_exe=$2 native_host=$3 libtif=$4 fixtures=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$fixtures"
files=$(ls *.tif | LC_ALL=C sort)
[ -n "$files" ] || { echo "no fixtures in $fixtures"; exit 1; }
# shellcheck disable=SC2086
"$native_host" --library "$libtif" --decode $files >"$work/linux.txt"
# shellcheck disable=SC2086
"$wine_run" "$host_exe" --decode $files | tr -d '\r' >"$work/windows.txt"
pages=$(grep -c ' page ' "$work/linux.txt" || true)
if ! diff -u "$work/linux.txt" "$work/windows.txt"; then
    echo "compare_decode: the Windows DLL and libtif.so decode differently"
    exit 1
fi
[ "$pages" -gt 0 ] || { echo "compare_decode: no page decoded"; exit 1; }
echo "compare_decode: $(echo "$files" | wc -l) files, $pages pages decoded alike"
