#!/bin/bash
# tif2bmp_safety.sh WINE_RUN TIF2BMP_EXE LINUX_TIF2BMP SAMPLE
# tif2bmp.exe's refusals, messages and outputs under Wine, as a table of
# command lines: what each must exit with, the message it must print once,
# and the files it must leave. The BMP files it writes are compared with the
# Linux tif2bmp's.
set -euo pipefail
wine_run=$1 exe=$2 linux=$3 sample=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A 4 x 10 page of 8-bit grey in PackBits whose row 5 is a run
# that overruns its row: decoding fails at row 5.
python3 - "$work/damaged.tif" <<'EOF'
import struct, sys
strip = b"".join(b"\xf0\x77" if row == 5 else b"\x03\x01\x02\x03\x04" for row in range(10))
entries = [(256, 3, 1, 4), (257, 3, 1, 10), (258, 3, 1, 8), (259, 3, 1, 32773), (262, 3, 1, 1),
           (273, 4, 1, 8), (277, 3, 1, 1), (278, 3, 1, 10), (279, 4, 1, len(strip))]
ifd = 8 + len(strip) + (len(strip) & 1)
data = b"II" + struct.pack("<HI", 42, ifd) + strip + b"\0" * (len(strip) & 1)
data += struct.pack("<H", len(entries))
for tag, typ, count, value in entries:
    data += struct.pack("<HHI", tag, typ, count) + (struct.pack("<HH", value, 0) if typ == 3 else struct.pack("<I", value))
open(sys.argv[1], "wb").write(data + struct.pack("<I", 0))
# The same page in LZMA (34925), which the plug-in refuses.
lzma = bytearray(data)
at = ifd + 2 + 3 * 12 + 8
lzma[at:at + 2] = struct.pack("<H", 34925)
open(sys.argv[1].replace("damaged", "lzma"), "wb").write(bytes(lzma) + struct.pack("<I", 0))
EOF
# What the Linux tif2bmp writes: every page of the sample, the damaged page
# with --partial.
mkdir "$work/ref"
"$linux" --all "$sample" "$work/ref/page" >/dev/null
"$linux" --partial "$work/damaged.tif" "$work/ref/partial.bmp" 2>/dev/null || true
long=$(printf 'n%.0s' $(seq 251)).bmp  # 255 bytes, the longest name NTFS takes

# name | setup | arguments | exit status | message, once in stderr ("-": no message) | files left:
#   same:F (the sample), text:F=T, page:F=N (page N as Linux writes it),
#   partial:F (the damaged page with --partial), link:F, absent:F
cases=$(cat <<'EOF'
the input itself | | in.tif in.tif | 2 | tif2bmp: in.tif: is the input file; refusing to overwrite it | same:in.tif
the input by another path, in capitals | mkdir d | in.tif 'd\..\IN.TIF' | 2 | is the input file | same:in.tif
a hard link to the input | ln in.tif hard.bmp | in.tif hard.bmp | 2 | hard.bmp: is the input file | same:in.tif same:hard.bmp
a symbolic link to the input | ln -s in.tif link.bmp | in.tif link.bmp | 2 | link.bmp: is the input file | same:in.tif link:link.bmp
an --all name that is the input: nothing written | cp in.tif p-3.bmp | --all p-3.bmp p | 2 | p-3.bmp: is the input file | same:p-3.bmp absent:p-0.bmp
a directory | mkdir d | in.tif d | 2 | d: is a directory; name a file, or use --all d/ to write every page into it | absent:d/in-0.bmp
a directory among the --all names | mkdir p-1.bmp | --all in.tif p | 2 | p-1.bmp: is a directory; refusing to replace it | absent:p-0.bmp
the NUL device is written through | | in.tif NUL | 0 | - | absent:NUL absent:nul
the nul device, another page | | --page 3 in.tif nul | 0 | - | absent:NUL absent:nul
a regular file is replaced | echo old > out.bmp | in.tif out.bmp | 0 | - | page:out.bmp=0
a page of the sample | | --page 5 in.tif out.bmp | 0 | - | page:out.bmp=5
--all into a directory, named with a backslash | mkdir out | --all in.tif 'out\' | 0 | - | page:out/in-0.bmp=0 page:out/in-6.bmp=6 absent:out/in-7.bmp
Unicode names | cp in.tif 'ünï €.tif' | --page 2 'ünï €.tif' 'résumé-日本.bmp' | 0 | - | page:résumé-日本.bmp=2
a name as long as the file system allows | | in.tif "$long" | 0 | - | page:$long=0
a missing directory | | in.tif none/out.bmp | 1 | tif2bmp: none/out.bmp: cannot create: the directory none does not exist | absent:none
a missing directory with --all, reported once | | --all in.tif 'none\p' | 1 | the directory none does not exist | absent:none
a missing input | | none.tif out.bmp | 1 | tif2bmp: none.tif: cannot open: | absent:out.bmp
a page past the end | | --page 7 in.tif out.bmp | 1 | tif2bmp: in.tif: page 7 does not exist: the file has 7 pages | absent:out.bmp
a failure leaves the old file | echo old > out.bmp | damaged.tif out.bmp | 1 | tif2bmp: damaged.tif: page 0: damaged compressed data (at row 5) | text:out.bmp=old
--partial writes the rows before the failure | echo old > out.bmp | --partial damaged.tif out.bmp | 1 | warning: page 0: damaged compressed data at row 5; out.bmp is written with rows 5 to 9 white | partial:out.bmp
--partial to the NUL device | | --band-rows 2 --partial damaged.tif NUL | 1 | at row 5; NUL is written with rows 5 to 9 white | absent:NUL absent:nul
a file too short to be TIFF | printf II > short.tif | short.tif out.bmp | 1 | tif2bmp: short.tif: a 2-byte file is too short to be TIFF | absent:out.bmp
a refused page is named | | lzma.tif out.bmp | 1 | Unsupported TIFF Option (Compression). Compression 34925 (LZMA) is not supported. | absent:out.bmp
--info on a refused page | | --info lzma.tif | 1 | Compression 34925 (LZMA) is not supported. | absent:out.bmp
EOF
)

failures=0
fail() {
    echo "FAILED: $name: $*"
    failures=$((failures + 1))
}
trim() { sed 's/^ *//; s/ *$//' <<<"$1"; }

n=0
while IFS='|' read -r name setup args status message left; do
    name=$(trim "$name") setup=$(trim "$setup") args=$(trim "$args") status=$(trim "$status")
    message=$(trim "$message") left=$(trim "$left")
    n=$((n + 1))
    dir=$work/case-$n
    mkdir "$dir"
    cp "$sample" "$dir/in.tif"
    cp "$work/damaged.tif" "$work/lzma.tif" "$dir/"
    if [ -n "$setup" ] && ! (cd "$dir" && eval "$setup"); then
        fail "setup failed: $setup"
        continue
    fi
    eval "set -- $args"
    got=0
    (cd "$dir" && "$wine_run" "$exe" "$@" >"$work/out" 2>"$work/err") || got=$?
    err=$(tr -d '\r' <"$work/err")
    [ "$got" = "$status" ] || fail "exit status $got, not $status; stderr: $err"
    if [ "$message" = - ]; then
        [ -z "$err" ] || fail "unexpected messages: $err"
    elif [ "$(grep -cF -- "$message" <<<"$err")" != 1 ]; then
        fail "'$message' not said once in: $err"
    fi
    for item in $(eval "echo $left"); do
        kind=${item%%:*} what=${item#*:}
        file=$dir/${what%%=*} value=${what#*=}
        case $kind in
            same) cmp -s "$file" "$sample" || fail "$what is not the input as it was" ;;
            text) [ "$(cat "$file" 2>/dev/null)" = "$value" ] || fail "$file does not hold '$value'" ;;
            page) cmp -s "$file" "$work/ref/page-$value.bmp" || fail "$file is not page $value as Linux writes it" ;;
            partial) cmp -s "$file" "$work/ref/partial.bmp" || fail "$file is not the partial page as Linux writes it" ;;
            link) [ -L "$file" ] || fail "$file is no longer a symbolic link" ;;
            absent) [ ! -e "$file" ] || fail "$file exists" ;;
            *) fail "unknown check $item" ;;
        esac
    done
    if find "$dir" -name '.tif2bmp-*' | grep -q .; then fail "a temporary file is left"; fi
done <<<"$cases"

# --info prints the same lines as on Linux, with the same exit status.
for file in "$sample" "$work/lzma.tif"; do
    name="--info $(basename "$file")"
    want=0 got=0
    "$linux" --info "$file" >"$work/info-linux" 2>/dev/null || want=$?
    (cd "$(dirname "$file")" && "$wine_run" "$exe" --info "$(basename "$file")") >"$work/info-exe" 2>/dev/null || got=$?
    [ "$got" = "$want" ] || fail "exit status $got, not $want"
    tr -d '\r' <"$work/info-exe" | cmp -s - "$work/info-linux" || fail "lines differ: $(cat "$work/info-exe")"
    grep -q 'rows=' "$work/info-linux" || fail "no rows= in: $(cat "$work/info-linux")"
done

# Usage errors: one line that says what is wrong, then where to look.
for args in "" "only-one.tif" "--info" "--all a.tif" "--bogus a.tif b.bmp" "--page x a.tif b.bmp" \
    "--band-rows 0 a.tif b.bmp" "--partial --info a.tif" "a.tif ''"; do
    name="usage: $args"
    eval "set -- $args"
    got=0
    (cd "$work" && "$wine_run" "$exe" "$@" >"$work/out" 2>"$work/err") || got=$?
    [ "$got" = 2 ] || fail "exit status $got, not 2"
    lines=$(tr -d '\r' <"$work/err" | wc -l)
    second=$(tr -d '\r' <"$work/err" | sed -n 2p)
    [ "$lines" = 2 ] && [ "$second" = "see tif2bmp --help" ] || fail "said: $(cat "$work/err")"
done
name="--help"
got=0
"$wine_run" "$exe" --help >"$work/out" || got=$?
[ "$got" = 0 ] && grep -q 'tif.dll' "$work/out" || fail "exit status $got; $(cat "$work/out")"

# The plug-in from elsewhere, and one that is not there.
name="--plugin"
got=0
"$wine_run" "$exe" --plugin 'C:\none\tif.dll' --info "$sample" >"$work/out" 2>"$work/err" || got=$?
[ "$got" = 1 ] && grep -qF 'cannot load C:\none\tif.dll' "$work/err" || fail "exit status $got; $(cat "$work/err")"

if [ "$failures" -ne 0 ]; then
    echo "tif2bmp_safety: $failures failures"
    exit 1
fi
echo "tif2bmp_safety: $n cases and the usage errors pass"
