#!/usr/bin/env bash
# Runs the program's main job on an example, in a throw-away home directory:
# lists the keys of a small keyring made by independent OpenPGP tools (three
# DSA keys with ElGamal subkeys, tests/data/shared/keys/pubring.pgp) with
# their fingerprints, and checks every signature on them ("!" is good).
set -euo pipefail
cd "$(dirname "$0")/.."
srlm=$(realpath "${1:-build/srlm}")
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export SARLOHOME=$home/sarlo HOME=$home
mkdir -m 700 "$SARLOHOME"
cp tests/data/shared/keys/pubring.pgp "$SARLOHOME/pubring.srl"
: >"$SARLOHOME/secring.srl"
chmod 600 "$SARLOHOME/secring.srl"
"$srlm" --version | sed -n 1p
echo
echo "\$ srlm --check-sigs --fingerprint"
"$srlm" --batch --check-sigs --fingerprint
