#!/usr/bin/env bash
# Checks the include graph of src/ against the order of the floors:
#   util -> io -> mpi -> cipher -> packet -> keyring -> keys / trust / message -> frontend
# Nothing below the program spine may include a frontend/ header; a finding
# is printed as "FILE: includes HEADER" and the exit code is 1.
# With --upward it also lists (without failing) every other include that
# reaches a higher floor, as "FROM -> TO: FILE".
#   bash scripts/check-layers.sh [--upward] [SRC_DIR]
set -euo pipefail
upward=0
if [[ "${1:-}" == --upward ]]; then upward=1; shift; fi
src=${1:-"$(dirname "$0")/../src"}

# The height of each floor; keys, trust and message share one.
declare -A floor=([util]=1 [io]=2 [mpi]=3 [cipher]=4 [packet]=5 [keyring]=6
                  [keys]=7 [trust]=7 [message]=7 [frontend]=8)

bad=0
for dir in "$src"/*/; do
    from=$(basename "$dir")
    [[ -n "${floor[$from]:-}" ]] || { echo "$dir: a folder with no floor" >&2; bad=1; continue; }
    while IFS= read -r line; do
        file=${line%%:*}
        header=$(sed -E 's/.*#include "([^"]*)".*/\1/' <<<"${line#*:}")
        to=${header%%/*}
        [[ "$to" == "$header" || "$to" == "$from" ]] && continue
        if [[ "$to" == frontend ]]; then
            echo "$file: includes $header"
            bad=1
        elif [[ $upward == 1 && -n "${floor[$to]:-}" && ${floor[$to]} -gt ${floor[$from]} ]]; then
            echo "$from -> $to: $file"
        fi
    done < <(grep -H '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$dir"* 2>/dev/null || true)
done
exit $bad
