#!/usr/bin/env bash
# Runs the program's main job on an example, in a throw-away home directory.
set -euo pipefail
srlm=${1:-build/srlm}
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export SARLOHOME=$home/sarlo HOME=$home
"$srlm" --version
