#!/usr/bin/env bash
# Importing many keys, end to end, against sq in the same run, and one key
# flooded with certifications against the walks the trust step used to do.
# The keys are made by scripts/fixtures/benchring.py (distinct DSA 1024 +
# ElGamal 1024 keys, one user ID each with its self-signature, the subkey
# bound) and scripts/fixtures/floodring.py (one key whose user ID carries N
# certifications as a keyserver flood brings them: every 16th a good one by
# the key itself, the others by N different keys that exist nowhere).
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
# and the ratios srlm / sq, and the time per key at 20000 over that at 2000.
#
# The flooded key, for each N of FLOODS: --import into an empty home,
# --fast-import (the same without the trust step), the second half of the
# certifications arriving (--import of the whole key into a home holding
# the first half: the trust step refreshes the key), then --check-trustdb
# and --update-trustdb of the result. The trust step runs twice: as it is
# (best of RUNS), and with the walks its indexes replace (tests/trusttool
# --walk-certs --scan-hash-lists: every certification walks its user id's
# whole chain of entries, every search of the database its whole hash
# list; once, for N up to WALK_MAX). Both must write the same database.
# Printed: the times, walks / indexes, and the time per certification at
# the largest N over that at the smallest.
#
# Every result is checked: the keyring srlm wrote holds every key once and
# whole (packets compared with the input), sq's output holds as many keys;
# the flooded key's signatures are all stored, the databases of both ways
# are equal, an unchanged check leaves the database as it was.
#
#   bash bench/import.sh
#   CASES=flood FLOODS="10000 100000" bash bench/import.sh   # the flooded key only
#   RUNS=1 WALK_MAX=30000 bash bench/import.sh              # quicker
#   RINGS=/tmp/import bash bench/import.sh       # keep the generated keys
set -euo pipefail
cd "$(dirname "$0")/.."
export SRLM=${SRLM:-build/srlm}
export RUNS=${RUNS:-3}
export CASES=${CASES:-"keys flood"}
export FLOODS=${FLOODS:-"10000 30000 100000"}
export WALK_MAX=${WALK_MAX:-100000}
export RINGS=${RINGS:-$(mktemp -d /tmp/srlm-bench-import-XXXXXX)}
export TRUSTTOOL=${TRUSTTOOL:-$(dirname "$SRLM")/tests/trusttool}
[[ -x "$SRLM" ]] || { echo "import.sh: no program at $SRLM (build first)" >&2; exit 1; }
if [[ " $CASES " == *" keys "* ]]; then
  for n in 2000 20000; do
    [[ -f "$RINGS/pubring-$n.pgp" ]] ||
      /usr/bin/python3 scripts/fixtures/benchring.py "$RINGS" --keys "$n" --certs 0 \
        --seed "import-$n" >/dev/null
  done
fi
if [[ " $CASES " == *" flood "* ]]; then
  [[ -x "$TRUSTTOOL" ]] || { echo "import.sh: no trusttool at $TRUSTTOOL" >&2; exit 1; }
  args=()
  for n in $FLOODS; do [[ -f "$RINGS/sigs-$n.pgp" ]] || args+=(--sigs "$n"); done
  if ((${#args[@]})); then
    /usr/bin/python3 scripts/fixtures/floodring.py "$RINGS" "${args[@]}" >/dev/null
  fi
fi
exec /usr/bin/python3 - <<'PY'
import os, shutil, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.join(os.getcwd(), "scripts", "fixtures"))
import pgplib as P

srlm = os.path.abspath(os.environ["SRLM"])
runs = int(os.environ["RUNS"])
rings = os.environ["RINGS"]
cases = os.environ["CASES"].split()
floods = sorted(int(n) for n in os.environ["FLOODS"].split())
walk_max = int(os.environ["WALK_MAX"])
trusttool = os.path.abspath(os.environ["TRUSTTOOL"])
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


if "keys" in cases:
    want_small, want_big = blocks(read(small)), blocks(read(big))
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


# ---- The flooded key ----

def home_with(ring=None):
    home = tempfile.mkdtemp(prefix="srlm-bench-flood-")
    for name in ("pubring.srl", "secring.srl"):
        open(os.path.join(home, name), "wb").close()
    if ring:
        for name in ("pubring.srl", "trustdb.srl"):
            shutil.copyfile(os.path.join(ring, name), os.path.join(home, name))
    return home


def run_in(home, words, walks=False):
    """Times one run in the home; the walks run through trusttool."""
    env = {"PATH": os.environ["PATH"], "HOME": home, "SARLOHOME": home, "LC_ALL": "C"}
    argv = ([trusttool, "--walk-certs", "--scan-hash-lists", "--"] if walks else [srlm])
    return timed(argv + ["--batch", "--quiet", "--no-options"] + words, env)


def db_of(home):
    d = read(os.path.join(home, "trustdb.srl"))
    return d[:12] + bytes(4) + d[16:]     # the creation time aside


def first_half(path, n):
    """The flooded key with only its first n certifications."""
    out, sigs = b"", 0
    for p in P.read_packets(read(path)):
        if p.tag == 2:
            sigs += 1
            if sigs > n + 1:
                continue
        out += P.old_packet(p.tag, bytes(p.body))
    return out


def flood_case(n):
    fl = os.path.join(rings, "sigs-%d.pgp" % n)
    half = os.path.join(tempfile.mkdtemp(prefix="srlm-bench-half-"), "half.pgp")
    with open(half, "wb") as f:
        f.write(first_half(fl, n // 2))
    walk = n <= walk_max
    t = {}

    def one(walks):
        """import, merge, check, update in new homes; the times and homes."""
        times, homes = {}, {}
        h = home_with()
        times["import"] = run_in(h, ["--import", fl], walks)
        homes["import"] = h
        h = home_with()
        run_in(h, ["--import", half], walks)
        times["merge"] = run_in(h, ["--import", fl], walks)
        homes["merge"] = h
        h = home_with(homes["import"])
        before = read(os.path.join(h, "trustdb.srl"))
        times["check"] = run_in(h, ["--check-trustdb"], walks)
        if read(os.path.join(h, "trustdb.srl")) != before:
            raise SystemExit("import.sh: an unchanged --check-trustdb changed the database")
        shutil.rmtree(h)
        h = home_with(homes["import"])
        times["update"] = run_in(h, ["--update-trustdb"], walks)
        homes["update"] = h
        return times, homes

    results = []
    for _ in range(runs):
        results.append(one(False))
    homes = results[0][1]
    for k in ("import", "merge", "check", "update"):
        t[k] = min(r[0][k] for r in results)
    h = home_with()
    t["fast"] = min(run_in(h, ["--fast-import", fl]) for _ in range(runs))
    stored = sum(1 for p in P.read_packets(read(os.path.join(h, "pubring.srl"))) if p.tag == 2)
    if stored != n + 1:
        raise SystemExit("import.sh: %d signatures stored, want %d" % (stored, n + 1))
    shutil.rmtree(h)
    if walk:
        wt, whomes = one(True)
        for k in ("import", "merge", "update"):
            if db_of(whomes[k]) != db_of(homes[k]):
                raise SystemExit("import.sh: %s: the walks wrote another database" % k)
        for k, v in wt.items():
            t["walk " + k] = v
        for h in whomes.values():
            shutil.rmtree(h)
    for r in results:
        for h in r[1].values():
            shutil.rmtree(h, ignore_errors=True)
    shutil.rmtree(os.path.dirname(half))
    return t


if "flood" in cases:
    frows = [(n, flood_case(n)) for n in floods]
    print("\nFlooded key (trust step with its indexes; in brackets with the walks, and walks / indexes):\n")
    print("| certifications | --import | --fast-import | second half arriving | --check-trustdb | --update-trustdb |")
    print("|---:|---:|---:|---:|---:|---:|")

    def cell(t, k):
        if "walk " + k not in t:
            return "%.3f s" % t[k]
        return "%.3f s (%.2f s, ×%.0f)" % (t[k], t["walk " + k], t["walk " + k] / t[k])

    for n, t in frows:
        print("| %d | %s | %.3f s | %s | %s | %s |" % (n, cell(t, "import"), t["fast"], cell(t, "merge"),
                                                       cell(t, "check"), cell(t, "update")))
    if len(frows) > 1:
        (n0, t0), (n1, t1) = frows[0], frows[-1]
        growth = ", ".join("%s ×%.2f" % (k, (t1[k] / n1) / (t0[k] / n0))
                           for k in ("import", "merge", "check", "update"))
        print("\ntime per certification at %d over %d: %s" % (n1, n0, growth))
        if "walk import" in t1 and "walk import" in t0:
            print("the same with the walks: " + ", ".join(
                "%s ×%.2f" % (k, (t1["walk " + k] / n1) / (t0["walk " + k] / n0))
                for k in ("import", "merge", "check", "update")))
PY
