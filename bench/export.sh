#!/usr/bin/env bash
# Exporting every key of a keyring of 20000 keys (scripts/fixtures/benchring.py:
# DSA 1024 + ElGamal, one user ID each), binary and armored, against sq in
# the same run: `sq keyring filter --binary` of the ring (sq reads every
# certificate and writes it out again) and `sq armor` of the ring (the same
# octets armored). Best of RUNS each, interleaved.
#
# Every output is checked: srlm's binary export is the keyring's octets, its
# armor decodes to them, and sq's outputs hold as many keys.
#
#   bash bench/export.sh
#   RUNS=1 RINGS=/tmp/export bash bench/export.sh     # keep the keyring
set -euo pipefail
cd "$(dirname "$0")/.."
export SRLM=${SRLM:-build/srlm}
export RUNS=${RUNS:-3}
export KEYS=${KEYS:-20000}
export RINGS=${RINGS:-$(mktemp -d /tmp/srlm-bench-export-XXXXXX)}
[[ -x "$SRLM" ]] || { echo "export.sh: no program at $SRLM (build first)" >&2; exit 1; }
[[ -f "$RINGS/pubring-$KEYS.pgp" ]] ||
  /usr/bin/python3 scripts/fixtures/benchring.py "$RINGS" --keys "$KEYS" --certs 0 >/dev/null
exec /usr/bin/python3 - <<'PY'
import os, shutil, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.join(os.getcwd(), "scripts", "fixtures"))
import pgplib as P

srlm = os.path.abspath(os.environ["SRLM"])
runs = int(os.environ["RUNS"])
n = int(os.environ["KEYS"])
ring = os.path.join(os.environ["RINGS"], "pubring-%d.pgp" % n)
with open(ring, "rb") as f:
    ring_bytes = f.read()

home = tempfile.mkdtemp(prefix="srlm-bench-home-")
shutil.copyfile(ring, os.path.join(home, "pubring.srl"))
open(os.path.join(home, "secring.srl"), "wb").close()
env = {"PATH": os.environ["PATH"], "HOME": home, "SARLOHOME": home, "LC_ALL": "C"}
out = os.path.join(home, "out")

def timed(argv, env=None):
    if os.path.exists(out):
        os.unlink(out)
    t = time.perf_counter()
    p = subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    dt = time.perf_counter() - t
    if p.returncode:
        raise SystemExit("export.sh: %s failed: %s" % (argv[0], p.stderr[-300:]))
    with open(out, "rb") as f:
        return dt, f.read()

def keys_in(data):
    return sum(1 for p in P.read_packets(data) if p.tag == 6)

cases = {
    "srlm --export": [srlm, "--batch", "--no-options", "-o", out, "--export"],
    "srlm --armor --export": [srlm, "--batch", "--no-options", "--armor", "-o", out, "--export"],
    "sq keyring filter --binary": ["sq", "keyring", "filter", "--binary", "--output", out, ring],
    "sq armor": ["sq", "armor", "--output", out, ring],
}
best = {k: None for k in cases}
outs = {}
for _ in range(runs):
    for name, argv in cases.items():
        dt, data = timed(argv, env if argv[0] == srlm else None)
        if best[name] is None or dt < best[name]:
            best[name] = dt
        outs[name] = data
if outs["srlm --export"] != ring_bytes:
    raise SystemExit("export.sh: srlm's export is not the keyring")
if P.dearmor(outs["srlm --armor --export"])[1] != ring_bytes:
    raise SystemExit("export.sh: srlm's armored export does not decode to the keyring")
if keys_in(outs["sq keyring filter --binary"]) != n:
    raise SystemExit("export.sh: sq keyring filter wrote another number of keys")
if P.dearmor(outs["sq armor"])[1] != ring_bytes:
    raise SystemExit("export.sh: sq armor does not decode to the keyring")
shutil.rmtree(home)
print("%d keys, %.1f MB, best of %d" % (n, len(ring_bytes) / 1e6, runs))
print("| export | srlm | sq | srlm / sq |")
print("|---|---|---|---|")
print("| binary | %.3f s | %.3f s (keyring filter) | %.2f |"
      % (best["srlm --export"], best["sq keyring filter --binary"],
         best["srlm --export"] / best["sq keyring filter --binary"]))
print("| armored | %.3f s | %.3f s (armor) | %.2f |"
      % (best["srlm --armor --export"], best["sq armor"],
         best["srlm --armor --export"] / best["sq armor"]))
PY
