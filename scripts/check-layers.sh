#!/usr/bin/env bash
# Fails when a source file of the plug-in includes a header of a layer above
# its own. The layers, from the top down:
#
#   plugin/            exports, image lifecycle, row delivery, DIB header
#   decode/            row decoding (decode/decode.h, decode_row.cpp, ...)
#   codecs/            PackBits, LZW, CCITT
#   input              the image record and the input buffer beneath the
#                      codecs (decode/tiff_image.h, decode/input.*)
#   tiffdir/           header, directory chain, directory entries
#   platform/, resources/, include/   the bottom
#
# A file may include its own layer and any layer below it. One exception:
# the platform's entry procedure calling into the library (plugin/entry.h).
#
#   scripts/check-layers.sh [SOURCE_DIR]
set -euo pipefail

cd "${1:-$(dirname "$0")/..}"

rank() {
    case "$1" in
        plugin/*) echo 5 ;;
        decode/input.h | decode/input.cpp | decode/tiff_image.h) echo 2 ;;
        decode/*) echo 4 ;;
        codecs/*) echo 3 ;;
        tiffdir/*) echo 1 ;;
        platform/* | resources/*) echo 0 ;;
        */*) echo 9 ;;  # a directory no layer owns
        *) echo 0 ;;    # include/: the public header
    esac
}

layer() {
    case "$1" in
        decode/input.h | decode/input.cpp | decode/tiff_image.h) echo input ;;
        */*) echo "${1%%/*}" ;;
        *) echo include ;;
    esac
}

status=0
while IFS= read -r source; do
    from=$(rank "$source")
    while IFS=: read -r line target; do
        case "$target" in
            plugin/entry.h) [[ "$source" == platform/* ]] && continue ;;
        esac
        to=$(rank "$target")
        if [ "$to" -gt "$from" ]; then
            echo "$source:$line: includes $target: $(layer "$source") must not include $(layer "$target")" >&2
            status=1
        fi
    done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$source" |
             sed -E 's/^([0-9]+):[^"]*"([^"]+)".*/\1:\2/')
done < <(find plugin decode codecs tiffdir platform resources -type f \( -name '*.h' -o -name '*.cpp' \) | sort)

if [ "$status" -eq 0 ]; then echo "check-layers: no include points upward"; fi
exit "$status"
