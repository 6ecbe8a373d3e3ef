#!/usr/bin/env bash
# The fault check: plants each fault of scripts/faults/*.faults in the
# source, one at a time, rebuilds and runs the test suite, and fails when
# the suite still passes with any of them. A fault that no test catches is
# a fast path, or its plain twin, that the tests do not hold.
#
#   scripts/faults.sh                          # every fault of every file
#   scripts/faults.sh scripts/faults/lzw.faults  # the faults of one file
#   scripts/faults.sh lzw-move-drops-shift     # one fault, by name
#   scripts/faults.sh --list [FILE|NAME]...    # check and list, build nothing
#   FAULTS_DIR=out scripts/faults.sh           # build elsewhere (default build-faults)
#
# A fault file holds blocks separated by blank lines; lines that start with
# '#' are comments:
#
#   fault: <short name>
#   breaks: <one line: what this fault breaks>
#   file: <path from the repository root>
#   find: <exact text, a substring of ONE line, that occurs exactly once in the file>
#   replace: <the text put in its place>
#   build: scalar            (optional: in the build without vector code)
#
# A fault whose find text does not occur exactly once in its file fails the
# script before anything is built, so the list cannot rot when code moves.
#
# The working tree is never touched: the faults go into a copy of it
# ($FAULTS_DIR/src, brought up to date by content on every run), built
# incrementally in $FAULTS_DIR/simd and, for faults that ask for it, in
# $FAULTS_DIR/scalar (TIF_SIMD=OFF). Every test has a time limit
# (FAULT_TEST_TIMEOUT seconds, default 30), so a fault that makes a loop run
# forever counts as caught.
set -euo pipefail

cd "$(dirname "$0")/.."
ROOT=$PWD
FAULTS_DIR=${FAULTS_DIR:-build-faults}
[[ $FAULTS_DIR == /* ]] || FAULTS_DIR=$ROOT/$FAULTS_DIR
SRC=$FAULTS_DIR/src
LOGS=$FAULTS_DIR/logs
TEST_TIMEOUT=${FAULT_TEST_TIMEOUT:-30}
JOBS=${FAULT_JOBS:-8}


list_only=false
if [[ ${1:-} == --list ]]; then
    list_only=true
    shift
fi

# The fault files to read, and the names of the faults wanted (none: all).
files=()
names=()
if (($# == 0)); then
    files=(scripts/faults/*.faults)
else
    for arg in "$@"; do
        if [[ -f $arg ]]; then
            files+=("$arg")
        else
            names+=("$arg")
        fi
    done
    ((${#files[@]} > 0)) || files=(scripts/faults/*.faults)
fi

# The fault files' reader. `list`: checks every wanted fault against the
# working tree and prints one line per fault (name, file, build, breaks,
# separated by tabs), or the problems on stderr and exit 1. `plant NAME`:
# puts fault NAME into the copy, its find text replaced once.
faults_tool() {
    python3 - "$ROOT" "$SRC" "$1" "${2:-}" "${#names[@]}" "${names[@]}" -- "${files[@]}" <<'EOF'
import os, sys
root, src, mode, name, count = sys.argv[1:6]
count = int(count)
wanted = set(sys.argv[6:6 + count])
paths = sys.argv[7 + count:]
keys = ("fault", "breaks", "file", "find", "replace", "build")
faults, problems, seen = [], [], set()

def blocks_of(path):
    blocks, block = [], {}
    for number, line in enumerate(list(open(path, encoding="utf-8")) + ["\n"], 1):
        line = line.rstrip("\n")
        if line.startswith("#"):
            continue
        if not line.strip():
            if block:
                blocks.append(block)
            block = {}
            continue
        key, sep, value = line.partition(": ")
        if not sep and line.endswith(":"):
            key, sep, value = line[:-1], ":", ""
        if not sep or key not in keys:
            problems.append(f"{path}:{number}: not a 'key: value' line of a fault: {line}")
            continue
        if key in block:
            problems.append(f"{path}:{number}: a second '{key}:' in one fault")
        block.setdefault("at", f"{path}:{number}")
        block[key] = value
    return blocks

for path in paths:
    for b in blocks_of(path):
        where = b["at"]
        missing = [k for k in keys[:5] if k not in b]
        if missing:
            problems.append(f"{where}: fault without {', '.join(missing)}")
            continue
        fault = b["fault"]
        if fault in seen:
            problems.append(f"{where}: a second fault named {fault}")
        seen.add(fault)
        if mode == "plant":
            if fault == name:
                target = os.path.join(src, b["file"])
                text = open(target, encoding="utf-8").read()
                if text.count(b["find"]) != 1:
                    sys.exit(f"{fault}: the find text is not in the copy once")
                open(target, "w", encoding="utf-8").write(text.replace(b["find"], b["replace"]))
                sys.exit(0)
            continue
        if wanted and fault not in wanted:
            continue
        build = b.get("build", "simd")
        if build not in ("simd", "scalar"):
            problems.append(f"{where}: {fault}: build must be 'scalar' or absent")
        target = os.path.join(root, b["file"])
        if not os.path.isfile(target):
            problems.append(f"{where}: {fault}: no file {b['file']}")
            continue
        found = open(target, encoding="utf-8").read().count(b["find"])
        if found != 1:
            problems.append(f"{where}: {fault}: the find text occurs {found} times in {b['file']}, not once")
        elif b["find"] == b["replace"]:
            problems.append(f"{where}: {fault}: replace is the find text")
        faults.append("\t".join((fault, b["file"], build, b["breaks"])))
if mode == "plant":
    sys.exit(f"no fault {name}")
for fault in sorted(wanted - seen):
    problems.append(f"no fault named {fault} in {' '.join(paths)}")
if problems:
    print("\n".join(problems), file=sys.stderr)
    sys.exit(1)
print("\n".join(faults))
EOF
}

if ! listing=$(faults_tool list); then
    echo "faults: the fault list does not match the source (fix scripts/faults/*.faults)" >&2
    exit 1
fi
mapfile -t faults <<<"$listing"
if [[ -z ${faults[0]:-} ]]; then
    echo "faults: no faults selected" >&2
    exit 1
fi
if $list_only; then
    for line in "${faults[@]}"; do
        IFS=$'\t' read -r name file build breaks <<<"$line"
        printf '%-30s %-6s %-24s %s\n' "$name" "$build" "$file" "$breaks"
    done
    exit 0
fi

PACKAGES=(cmake make g++ python3 libgtest-dev libbenchmark-dev libtiff-dev libtiff-tools python3-pil)
scripts/install-packages.sh "${PACKAGES[@]}"

# The copy of the working tree (tracked and new files), by content: a file
# is written, with a new time, only when it differs, so that a build sees
# exactly the files that changed since the last run, a fault left behind
# by a killed run included.
sync_copy() {
    mkdir -p "$SRC"
    local listed
    listed=$(mktemp)
    git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
        [[ -f $f ]] || continue
        printf '%s\n' "$f" >>"$listed"
        if ! cmp -s "$f" "$SRC/$f"; then
            mkdir -p "$(dirname "$SRC/$f")"
            cp "$f" "$SRC/$f"
        fi
    done
    # Files gone from the tree go from the copy.
    (cd "$SRC" && find . -type f -printf '%P\n') | sort | comm -23 - <(sort "$listed") |
        while IFS= read -r f; do rm -f "$SRC/$f"; done
    rm -f "$listed"
}

# The file a fault is planted in, kept as it was before and put back
# whatever ends the script.
planted=""
restore() {
    if [[ -n $planted ]]; then
        cp "$FAULTS_DIR/pristine" "$SRC/$planted"
        planted=""
    fi
}
trap restore EXIT
trap 'restore; exit 130' INT TERM

build_dir() { echo "$FAULTS_DIR/$1"; }

configure() {
    local dir simd=ON
    dir=$(build_dir "$1")
    [[ $1 == scalar ]] && simd=OFF
    if ! grep -qx "TIF_TEST_TIMEOUT:STRING=$TEST_TIMEOUT" "$dir/CMakeCache.txt" 2>/dev/null; then
        cmake -S "$SRC" -B "$dir" -DTIF_SIMD=$simd -DTIF_TEST_TIMEOUT="$TEST_TIMEOUT" >"$LOGS/configure-$1.log" 2>&1 || {
            echo "faults: configuring $dir failed (see $LOGS/configure-$1.log)" >&2
            exit 1
        }
    fi
}

# The tests of build $1 that took over a second in its run without faults,
# as a ctest regular expression ("" when none).
slow_tests() {
    local log="$LOGS/clean-$1.log"
    grep -E 'Test +#[0-9]+: .* Passed +[0-9.]+ sec' "$log" 2>/dev/null |
        sed -E 's/^.*Test +#[0-9]+: ([^ ]+) .*Passed +([0-9.]+) sec.*$/\2 \1/' |
        awk '$1 > 1.0 { print $2 }' | sed -E 's/[][\.*^$+?(){}|]/\\&/g' | paste -sd '|' - |
        sed -E 's/^(.+)$/^(\1)$/'
}

# Runs ctest in build $1 with its output added to log $2 and any further
# arguments. --stop-on-failure: a caught fault needs one failing test. The
# whole run also has a limit, should a test outlast its own.
run_tests() {
    local dir log=$2
    dir=$(build_dir "$1")
    shift 2
    timeout $((4 * TEST_TIMEOUT + 120)) ctest --test-dir "$dir" -j "$JOBS" --timeout "$TEST_TIMEOUT" \
        --stop-on-failure --output-on-failure "$@" >>"$log" 2>&1
}

# Builds and runs the suite in build $1, with its log in $2. Answers 0 when
# every test passed, 1 when a test failed (or ran out of time), 2 when the
# build failed. With $3 (slow tests, as slow_tests gives them), the others
# run first and the slow ones only when they all pass: a fault that the
# quick tests catch does not wait for the slow ones.
build_and_test() {
    cmake --build "$(build_dir "$1")" -j "$JOBS" >"$2" 2>&1 || return 2
    if [[ -z ${3:-} ]]; then
        run_tests "$1" "$2" || return 1
        return 0
    fi
    run_tests "$1" "$2" -E "$3" || return 1
    run_tests "$1" "$2" -R "$3" || return 1
    return 0
}

mkdir -p "$LOGS"
sync_copy

# The builds the faults need, and the suite passing in each before any
# fault goes in: a fault is caught only against a suite that passes.
needed=()
for line in "${faults[@]}"; do
    IFS=$'\t' read -r _ _ build _ <<<"$line"
    [[ " ${needed[*]} " == *" $build "* ]] || needed+=("$build")
done
for build in "${needed[@]}"; do
    configure "$build"
    echo "faults: the suite without faults ($build build)"
    set +e
    build_and_test "$build" "$LOGS/clean-$build.log"
    rc=$?
    set -e
    if ((rc != 0)); then
        echo "faults: the $build build fails without any fault (see $LOGS/clean-$build.log)" >&2
        exit 1
    fi
done

# The summary's first column fits the longest name.
width=5
for line in "${faults[@]}"; do
    name=${line%%$'\t'*}
    ((${#name} <= width)) || width=${#name}
done

declare -A slow
for build in "${needed[@]}"; do slow[$build]=$(slow_tests "$build"); done

missed=()
broken=()
summary=()
for line in "${faults[@]}"; do
    IFS=$'\t' read -r name file build breaks <<<"$line"
    start=$SECONDS
    cp "$SRC/$file" "$FAULTS_DIR/pristine"
    planted=$file
    faults_tool plant "$name"
    log="$LOGS/$name.log"
    set +e
    build_and_test "$build" "$log" "${slow[$build]}"
    rc=$?
    set -e
    restore
    seconds=$((SECONDS - start))
    case $rc in
        0)
            result=missed
            missed+=("$name: $breaks")
            ;;
        1)
            result=caught
            ;;
        *)
            result="no build"
            broken+=("$name (see $log)")
            ;;
    esac
    # The first test that failed, and how, unless by failing its checks.
    by=$(grep -m1 -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*\*\*\*' "$log" 2>/dev/null |
        sed -E 's/^.*Test +#[0-9]+: ([^ ]+) .*\*\*\*([A-Za-z]+).*$/\1 (\2)/; s/ \(Failed\)$//' || true)
    [[ $result == caught && -z $by ]] && by="(the suite's time limit)"
    summary+=("$(printf '%-*s %-8s %4ss  %s' "$width" "$name" "$result" "$seconds" "${by:-}")")
    printf 'faults: %s\n' "${summary[-1]}"
done

# Leave the builds as the tree is, for the next run.
sync_copy

echo
printf '%-*s %-8s %5s  %s\n' "$width" fault result time "first failing test"
printf '%s\n' "${summary[@]}"
echo
if ((${#broken[@]} > 0)); then
    echo "faults: these faults do not build; fix them in scripts/faults/:" >&2
    printf '  %s\n' "${broken[@]}" >&2
fi
if ((${#missed[@]} > 0)); then
    echo "faults: the suite passes with these faults; strengthen the tests:" >&2
    printf '  %s\n' "${missed[@]}" >&2
fi
if ((${#broken[@]} + ${#missed[@]} > 0)); then
    exit 1
fi
echo "faults: all ${#faults[@]} faults caught"
