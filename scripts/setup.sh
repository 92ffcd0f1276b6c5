#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Quick when everything is present: it asks dpkg first and calls apt-get only
# for what is missing (and only when run as root).
set -euo pipefail

packages=(
  build-essential cmake ninja-build clang libclang-rt-14-dev
  zlib1g-dev libgdbm-dev
  libgtest-dev libgmock-dev libbenchmark-dev libgmp-dev libssl-dev nettle-dev
  python3 python3-pgpy python3-cryptography python3-gdbm sq sqv pgpdump faketime
  openssl coreutils sks curl
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "setup: missing packages: ${missing[*]}" >&2
  echo "setup: run this script as root (or install them with apt-get) and try again" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
if ! apt-get install -y --no-install-recommends "${missing[@]}"; then
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
