#!/usr/bin/env bash
# Installs missing packages, builds everything into build/ and runs the
# program on an example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
bash scripts/example.sh build/srlm
