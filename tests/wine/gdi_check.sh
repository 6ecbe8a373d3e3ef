#!/bin/sh
# gdi_check.sh WINE_RUN CHECK_EXE GDI_EXPECT FIXTURES
# Writes, on Linux, what every fixture page should look like once drawn
# (GDI_EXPECT, from libtiff's decode), then draws each page's DIB from the
# Windows DLL with GDI under Wine and compares (CHECK_EXE, gdi_check.cpp).
set -eu
wine_run=$1 check_exe=$2 gdi_expect=$3 fixtures=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fixtures=$(cd "$fixtures" && pwd)
files=$(ls "$fixtures"/*.tif | LC_ALL=C sort)
[ -n "$files" ] || { echo "no fixtures in $fixtures"; exit 1; }
# shellcheck disable=SC2086
"$gdi_expect" "$work" $files >"$work/pages.txt"
cd "$work"
# Wine reads the Linux paths the expectation files name through its Z: drive.
status=0
"$wine_run" "$check_exe" *.gdi >"$work/drawn.txt" || status=$?
tr -d '\r' <"$work/drawn.txt"
exit "$status"
