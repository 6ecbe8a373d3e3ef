#!/usr/bin/env bash
# Checks that every C and C++ file of the tree follows .clang-format, and
# names the files that do not. On a fresh Debian machine it first installs
# clang-format (as root, or through sudo).
#
#   scripts/check-format.sh          # check; exit 1 on any unformatted file
#   scripts/check-format.sh --fix    # reformat them in place
set -euo pipefail

cd "$(dirname "$0")/.."
scripts/install-packages.sh clang-format

mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h')
if [[ ${1:-} == --fix ]]; then
    clang-format -i "${files[@]}"
    exit 0
fi
bad=()
for f in "${files[@]}"; do
    clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
if ((${#bad[@]} > 0)); then
    echo "check-format: ${#bad[@]} file(s) differ from .clang-format (scripts/check-format.sh --fix):" >&2
    printf '  %s\n' "${bad[@]}" >&2
    exit 1
fi
echo "check-format: ${#files[@]} files follow .clang-format"
