#!/bin/sh
# wine-run.sh PROGRAM.exe [ARGS...] - runs a console program of the Windows
# build under Wine, headless, in a private 32-bit Wine prefix that is created
# on first use, and passes the program's exit code on.
# wine-run.sh --boot only creates the prefix (if needed) and returns.
#
# TIF_WINEPREFIX names the prefix; the build directory's own wine-run.sh
# sets it to a directory inside the build.
set -eu
: "${TIF_WINEPREFIX:=${TMPDIR:-/tmp}/tif-wineprefix-$(id -u)}"
export WINEPREFIX="$TIF_WINEPREFIX"
export WINEARCH=win32
export WINEDEBUG=-all
# No Mono or Gecko install prompts, and no window on the first start.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

ready="$WINEPREFIX/.tif-ready"
if [ ! -f "$ready" ]; then
    mkdir -p "$WINEPREFIX"
    # Parallel first starts (ctest -j) wait for the one that creates it.
    (
        flock 9
        if [ ! -f "$ready" ]; then
            # wineboot --init also completes a prefix that an interrupted
            # start left half made. Headless, it may complain about the
            # missing desktop and still make the prefix: the registry files
            # tell whether it did.
            attempt=1
            until { wineboot --init >/dev/null 2>&1 || true; } && wineserver --wait &&
                [ -f "$WINEPREFIX/system.reg" ]; do
                if [ "$attempt" -ge 3 ]; then
                    echo "wine-run.sh: cannot create the Wine prefix $WINEPREFIX" >&2
                    exit 1
                fi
                attempt=$((attempt + 1))
                wineserver --kill >/dev/null 2>&1 || true
                sleep 2
            done
            touch "$ready"
        fi
    ) 9>"$WINEPREFIX.lock"
fi
[ "${1:-}" = "--boot" ] && exit 0
exec wine "$@"
