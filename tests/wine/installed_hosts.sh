#!/bin/sh
# installed_hosts.sh WINE_RUN CMAKE BUILD_DIR SOURCE_DIR TOOLCHAIN OBJDUMP LINUX_TIF2BMP SAMPLE
# A Windows host project against the installed package, as a host developer
# builds one: installs BUILD_DIR into a prefix, configures tests/consumer
# with the mingw-w64 toolchain and CMAKE_PREFIX_PATH pointing there
# (find_package(tif), tif::tif), builds its C++ host and the host guide's C
# example, docs/minimal_host.c, which declare the exports __stdcall and
# link the installed import library, and runs them under Wine beside the
# installed tif.dll. Fails unless both link, every name they import from
# tif.dll is a plain export name, the C++ host says "consumer: ok" and the
# C host writes every page of SAMPLE as the Linux tif2bmp does.
set -eu
wine_run=$1 cmake=$2 build=$3 source=$4 toolchain=$5 objdump=$6 linux=$7 sample=$8
work=$build/installed-hosts
rm -rf "$work"
mkdir -p "$work"

"$cmake" --install "$build" --prefix "$work/prefix" >/dev/null
for f in bin/tif.dll lib/tif.dll.a lib/tif.def include/tif_plugin.h lib/cmake/tif/tifConfig.cmake; do
    [ -f "$work/prefix/$f" ] || { echo "installed_hosts: the package has no $f"; exit 1; }
done
# The hosts need only the system DLLs and tif.dll: the C++ runtime linked in.
"$cmake" -S "$source/tests/consumer" -B "$work/hosts" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXE_LINKER_FLAGS=-static >/dev/null
"$cmake" --build "$work/hosts" >/dev/null
cp "$work/prefix/bin/tif.dll" "$work/hosts/"

for exe in consumer minimal_host; do
    imports=$("$objdump" -p "$work/hosts/$exe.exe" |
        awk '/DLL Name:/ { inTif = ($3 == "tif.dll") } inTif && /^\t[0-9a-f]+\t/ { print $3 }')
    [ -n "$imports" ] || { echo "installed_hosts: $exe.exe imports nothing from tif.dll"; exit 1; }
    if echo "$imports" | grep -q '@'; then
        echo "installed_hosts: $exe.exe imports decorated names from tif.dll:"
        echo "$imports"
        exit 1
    fi
done

out=$("$wine_run" "$work/hosts/consumer.exe" | tr -d '\r')
[ "$out" = "consumer: ok" ] || { echo "installed_hosts: consumer.exe says: $out"; exit 1; }

"$linux" --all "$sample" "$work/linux" >/dev/null
pages=0
for bmp in "$work"/linux-*.bmp; do
    page=${bmp##*-}
    page=${page%.bmp}
    out=$("$wine_run" "$work/hosts/minimal_host.exe" "$sample" "$work/windows-$page.bmp" "$page" | tr -d '\r')
    case $out in *": page $page of "*) ;; *) echo "installed_hosts: minimal_host.exe page $page: $out"; exit 1 ;; esac
    cmp "$bmp" "$work/windows-$page.bmp" || { echo "installed_hosts: page $page differs from tif2bmp's"; exit 1; }
    pages=$((pages + 1))
done
[ "$pages" -gt 0 ] || { echo "installed_hosts: tif2bmp wrote no page"; exit 1; }
echo "installed_hosts: both hosts link the installed package; $pages pages alike"
