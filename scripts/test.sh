#!/usr/bin/env bash
# Builds and runs the whole test suite twice: with g++ (build/) and with
# clang++ under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/).
# Extra arguments go to ctest (for example -R armor); JOBS=N sets the number
# of parallel build and test jobs (default: every processor).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=${JOBS:-$(nproc)}

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" "$@"

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSRLM_SANITIZE=ON \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" "$@"
