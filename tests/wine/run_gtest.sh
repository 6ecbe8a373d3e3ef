#!/bin/sh
# run_gtest.sh WINE_RUN TEST_EXE [FILTER] - runs one GoogleTest program of the
# Windows build under Wine, with an optional --gtest_filter. Exit code 77
# (reported as skipped) when the program holds no test for Windows: every
# test in it needs libtiff, which only the Linux build links.
wine_run=$1 exe=$2 filter=${3:-}
set -- --gtest_brief=1
[ -n "$filter" ] && set -- "$@" "--gtest_filter=$filter"
tests=$("$wine_run" "$exe" "$@" --gtest_list_tests) || {
    echo "$(basename "$exe") cannot list its tests"
    exit 1
}
if ! printf '%s\n' "$tests" | tr -d '\r' | grep -q '^  '; then
    echo "$(basename "$exe") holds no test for Windows"
    exit 77
fi
exec "$wine_run" "$exe" "$@"
