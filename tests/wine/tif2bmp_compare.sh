#!/bin/sh
# tif2bmp_compare.sh WINE_RUN TIF2BMP_EXE LINUX_TIF2BMP FIXTURES [MORE.tif...]
# Converts every page of every fixture (and of the further files named) with
# tif2bmp.exe under Wine and with the Linux tif2bmp, both with --all, and
# fails unless they exit alike, say the same and write the same BMP files
# byte for byte. A file that fails is converted again with --partial, which
# must give the same partial pictures on both.
set -eu
wine_run=$1 exe=$2 linux=$3 fixtures=$4
shift 4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fixtures=$(cd "$fixtures" && pwd)
files=$(ls "$fixtures"/*.tif | LC_ALL=C sort)
[ -n "$files" ] || { echo "no fixtures in $fixtures"; exit 1; }
for more in "$@"; do files="$files
$(cd "$(dirname "$more")" && pwd)/$(basename "$more")"; done

# Runs one tool in DIR with the arguments after it; leaves its exit status
# and messages in DIR/.result.
run() {
    dir=$1 tool=$2
    shift 2
    mkdir -p "$dir"
    status=0
    (cd "$dir" && "$tool" "$@" >.out 2>.err) || status=$?
    { echo "exit status $status"; tr -d '\r' <"$dir/.out"; tr -d '\r' <"$dir/.err"; } >"$dir/.result"
    rm -f "$dir/.out" "$dir/.err"
    echo "$status"
}

failed=0 pages=0 n=0
for f in $files; do
    n=$((n + 1))
    name=$(basename "$f" .tif)
    for mode in plain partial; do
        set -- --all
        [ "$mode" = partial ] && set -- --partial --all
        l=$(run "$work/$mode/linux/$name" "$linux" "$@" "$f" "$name")
        # Paths from the root are the same under Wine (its Z: drive).
        w=$(run "$work/$mode/windows/$name" "$wine_run" "$exe" "$@" "$f" "$name")
        if ! diff -r -u "$work/$mode/linux/$name" "$work/$mode/windows/$name"; then
            echo "tif2bmp_compare: $f ($mode): tif2bmp.exe and the Linux tif2bmp differ"
            failed=1
        fi
        [ "$mode" = plain ] && pages=$((pages + $(ls "$work/plain/linux/$name" | grep -c '\.bmp$' || true)))
        # --partial matters only for a file that fails.
        [ "$l" -eq 0 ] && [ "$w" -eq 0 ] && break
    done
done
[ "$pages" -gt 0 ] || { echo "tif2bmp_compare: no page converted"; exit 1; }
[ "$failed" -eq 0 ] || exit 1
echo "tif2bmp_compare: $n files, $pages BMP files alike"
