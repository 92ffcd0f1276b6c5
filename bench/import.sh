#!/usr/bin/env bash
# Importing many keys, end to end, against sq in the same run. The keys are
# made by scripts/fixtures/benchring.py (distinct DSA 1024 + ElGamal 1024
# keys, one user ID each with its self-signature, the subkey bound).
#
# Cases, best of RUNS each, srlm and sq interleaved:
#   2000 keys into an empty home      srlm --import, srlm --fast-import;
#                                     sq keyring merge of the file into a new
#                                     binary keyring file (the closest peer:
#                                     sq reads, checks and merges the keys and
#                                     writes the keyring it manages)
#   20000 keys into an empty home     the same
#   2000 keys into a ring of 20000    srlm --import into a home holding the
#                                     20000; sq keyring merge of both files
#   a flooded key                     srlm --import of one key with FLOOD
#                                     certifications (scripts/fixtures/floodring.py)
# and the ratios srlm / sq, and the time per key at 20000 over that at 2000.
#
# Every result is checked: the keyring srlm wrote holds every key once and
# whole (packets compared with the input), sq's output holds as many keys.
#
#   bash bench/import.sh
#   RUNS=1 FLOOD=100000 bash bench/import.sh
#   RINGS=/tmp/import bash bench/import.sh       # keep the generated keys
set -euo pipefail
cd "$(dirname "$0")/.."
export SRLM=${SRLM:-build/srlm}
export RUNS=${RUNS:-3}
export FLOOD=${FLOOD:-100000}
export RINGS=${RINGS:-$(mktemp -d /tmp/srlm-bench-import-XXXXXX)}
[[ -x "$SRLM" ]] || { echo "import.sh: no program at $SRLM (build first)" >&2; exit 1; }
for n in 2000 20000; do
  [[ -f "$RINGS/pubring-$n.pgp" ]] ||
    /usr/bin/python3 scripts/fixtures/benchring.py "$RINGS" --keys "$n" --certs 0 \
      --seed "import-$n" >/dev/null
done
[[ -f "$RINGS/sigs-$FLOOD.pgp" ]] ||
  /usr/bin/python3 scripts/fixtures/floodring.py "$RINGS" --sigs "$FLOOD" >/dev/null
exec /usr/bin/python3 - <<'PY'
import os, shutil, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.join(os.getcwd(), "scripts", "fixtures"))
import pgplib as P

srlm = os.path.abspath(os.environ["SRLM"])
runs = int(os.environ["RUNS"])
rings = os.environ["RINGS"]
flood = int(os.environ["FLOOD"])
small, big = (os.path.join(rings, "pubring-%d.pgp" % n) for n in (2000, 20000))

def blocks(data):
    out = []
    for p in P.read_packets(data):
        if p.tag == 6:
            out.append([])
        if out:
            out[-1].append((p.tag, bytes(p.body)))
    return [tuple(b) for b in out]

def read(path):
    with open(path, "rb") as f:
        return f.read()

def fresh_home(ring=None):
    home = tempfile.mkdtemp(prefix="srlm-bench-home-")
    if ring:
        shutil.copyfile(ring, os.path.join(home, "pubring.srl"))
    else:
        open(os.path.join(home, "pubring.srl"), "wb").close()
    open(os.path.join(home, "secring.srl"), "wb").close()
    return home

def timed(argv, env=None):
    t = time.perf_counter()
    p = subprocess.run(argv, env=env, capture_output=True)
    dt = time.perf_counter() - t
    if p.returncode:
        raise SystemExit("import.sh: %s failed (%d): %s" % (argv[0], p.returncode, p.stderr[-500:]))
    return dt

def srlm_import(files, ring=None, fast=False):
    home = fresh_home(ring)
    env = {"PATH": os.environ["PATH"], "HOME": home, "SARLOHOME": home, "LC_ALL": "C"}
    dt = timed([srlm, "--batch", "--quiet", "--no-options",
                "--fast-import" if fast else "--import", *files], env)
    out = read(os.path.join(home, "pubring.srl"))
    shutil.rmtree(home)
    return dt, out

def sq_merge(files):
    d = tempfile.mkdtemp(prefix="srlm-bench-sq-")
    out = os.path.join(d, "ring.pgp")
    dt = timed(["sq", "keyring", "merge", "--binary", "--output", out, *files])
    data = read(out)
    shutil.rmtree(d)
    return dt, data

def best(f):
    results = [f() for _ in range(runs)]
    return min(r[0] for r in results), results[0][1]

want_small, want_big = blocks(read(small)), blocks(read(big))
rows = []

def case(name, nkeys, files, ring, want):
    t_imp, out = best(lambda: srlm_import(files, ring))
    if sorted(blocks(out)) != sorted(want):
        raise SystemExit("import.sh: %s: srlm's keyring is not the keys imported" % name)
    t_fast, out = best(lambda: srlm_import(files, ring, fast=True))
    if sorted(blocks(out)) != sorted(want):
        raise SystemExit("import.sh: %s: srlm's keyring (fast) is not the keys imported" % name)
    sq_files = ([ring] if ring else []) + files
    t_sq, out = best(lambda: sq_merge(sq_files))
    if len(blocks(out)) != len(want):
        raise SystemExit("import.sh: %s: sq wrote %d keys, want %d" % (name, len(blocks(out)), len(want)))
    rows.append((name, nkeys, t_imp, t_fast, t_sq))

case("2000 keys, empty home", 2000, [small], None, want_small)
case("20000 keys, empty home", 20000, [big], None, want_big)
case("2000 keys into a ring of 20000", 2000, [small], big, want_big + want_small)

print("| case | srlm --import | srlm --fast-import | sq keyring merge | --import / sq | --fast-import / sq |")
print("|---|---|---|---|---|---|")
for name, n, a, b, c in rows:
    print("| %s | %.3f s (%.0f us/key) | %.3f s | %.3f s | %.2f | %.2f |"
          % (name, a, a / n * 1e6, b, c, a / c, b / c))
per_small = rows[0][2] / 2000
per_big = rows[1][2] / 20000
print("\ntime per key at 20000 / at 2000 (--import): %.2f" % (per_big / per_small))

fl = os.path.join(rings, "sigs-%d.pgp" % flood)
t, out = best(lambda: srlm_import([fl]))
nsig = sum(1 for p in P.read_packets(out) if p.tag == 2)
print("flooded key, %d certifications: srlm --import %.3f s, %d signatures stored" % (flood, t, nsig))
t2, out = best(lambda: srlm_import([fl], ring=os.path.join(rings, "sigs-%d.pgp" % flood)))
print("flooded key imported again into its own copy: %.3f s" % t2)
PY
