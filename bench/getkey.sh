#!/usr/bin/env bash
# Key lookup and key-signature checking on keyrings of 200, 2000 (and with
# KEYS="200 2000 20000", 20000) keys made by scripts/fixtures/benchring.py.
# For each size: bench_getkey looks every key id up through the index of
# the keyring files and, as the reference in the same run, by walking the
# keyring; then it checks every signature of the keyring with as many
# certifications as keys (each iteration must find all of them good), and
# `sq inspect --certifications` reads the same keyring, best of RUNS runs.
#
#   bash bench/getkey.sh
#   KEYS="200 2000 20000" RUNS=5 bash bench/getkey.sh
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH=${BENCH:-build/bench/bench_getkey}
KEYS=${KEYS:-"200 2000"}
RUNS=${RUNS:-3}
[[ -x "$BENCH" ]] || { echo "getkey.sh: no program at $BENCH (build first)" >&2; exit 1; }
dir=${RINGS:-$(mktemp -d /tmp/srlm-bench-getkey-XXXXXX)}
for n in $KEYS; do
  [[ -f "$dir/certring-$n.pgp" ]] ||
    /usr/bin/python3 scripts/fixtures/benchring.py "$dir" --keys "$n" >/dev/null
  echo "== $n keys ($dir)"
  SRLM_BENCH_RING="$dir/pubring-$n.pgp" "$BENCH" --benchmark_filter=GetPublicKey \
    --benchmark_min_time=1 2>/dev/null | grep -E "^BM_"
  SRLM_BENCH_RING="$dir/certring-$n.pgp" "$BENCH" --benchmark_filter=CheckAll 2>/dev/null |
    grep -E "^BM_"
  if command -v sq >/dev/null; then
    best=""
    for _ in $(seq "$RUNS"); do
      s=$(date +%s.%N)
      faketime '2012-01-01 00:00:00' sq inspect --certifications "$dir/certring-$n.pgp" \
        >/dev/null 2>&1
      e=$(date +%s.%N)
      t=$(echo "$e - $s" | bc)
      if [[ -z "$best" ]] || (( $(echo "$t < $best" | bc) )); then best=$t; fi
    done
    echo "sq inspect --certifications certring-$n.pgp: best of $RUNS ${best}s"
  fi
done
