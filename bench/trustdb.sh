#!/usr/bin/env bash
# The trust database end to end, on keyrings made by
# scripts/fixtures/benchring.py --spread (N keys, DSA 1024 + ElGamal 1024,
# one user id, and 5 certifications per key, each by another key):
#
#   update   --update-trustdb from a new database (every self-signature,
#            binding and certification checked once, all records made)
#   check    --check-trustdb with nothing changed
#   listing  --list-keys --with-colons with a warm validity cache, with
#            key 0 ultimately trusted (--trusted-key) and the five keys it
#            certified trusted fully (--import-ownertrust)
#   cleared  the same listing after an ownertrust change cleared the cache
#   path     one --list-trust-path of a key certified by an introducer
#
# References in the same run: --check-sigs of the same keyring (the same
# signature checks without the database) for update, and --list-keys
# (reading the keyring without trust values) for check and the listings;
# the ratios are printed. Then the time per key at each size and its growth
# from the first size to the last. Every output is checked: the counts of
# keys processed and inserted, an unchanged file after the check, exactly
# one "u" and at least the five introducers "f" in the listing, a path
# that ends at key 0.
#
#   bash bench/trustdb.sh                      # sizes 2000 20000
#   SIZES="2000" RUNS=3 bash bench/trustdb.sh
#   RINGS=/tmp/rings bash bench/trustdb.sh     # keep the generated keyrings
set -euo pipefail
cd "$(dirname "$0")/.."
export SRLM=${SRLM:-build/srlm}
export RUNS=${RUNS:-3}
export SIZES=${SIZES:-"2000 20000"}
export RINGS=${RINGS:-$(mktemp -d /tmp/srlm-bench-trustdb-XXXXXX)}
[[ -x "$SRLM" ]] || { echo "trustdb.sh: no program at $SRLM (build first)" >&2; exit 1; }
for n in $SIZES; do
  [[ -f "$RINGS/certring-$n.pgp" ]] ||
    /usr/bin/python3 scripts/fixtures/benchring.py "$RINGS" --keys "$n" --certs $((5 * n)) \
      --spread >/dev/null
done
exec /usr/bin/python3 - <<'PY'
import hashlib, os, re, shutil, subprocess, tempfile, time

srlm = os.path.abspath(os.environ["SRLM"])
runs = int(os.environ["RUNS"])
sizes = [int(n) for n in os.environ["SIZES"].split()]
rings = os.environ["RINGS"]

def home_with(ring):
    home = tempfile.mkdtemp(prefix="srlm-bench-trust-")
    shutil.copyfile(ring, os.path.join(home, "pubring.srl"))
    open(os.path.join(home, "secring.srl"), "wb").close()
    return home

def run(home, *words, stdin=None):
    env = {"PATH": os.environ["PATH"], "HOME": home, "SARLOHOME": home, "LC_ALL": "C",
           "TZ": "UTC"}
    t = time.perf_counter()
    p = subprocess.run([srlm, "--batch"] + list(words), env=env, input=stdin,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    dt = time.perf_counter() - t
    if p.returncode:
        raise SystemExit("srlm %s failed: %s" % (words, p.stderr[-2000:].decode()))
    return dt, p.stdout.decode(), p.stderr.decode()

def best(home, prep, *words):
    """Best of RUNS; prep() runs before each timing."""
    out = None
    times = []
    for _ in range(runs):
        prep()
        dt, out, err = run(home, *words)
        times.append(dt)
    return min(times), out, err

def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()

results = {}
for n in sizes:
    ring = os.path.join(rings, "certring-%d.pgp" % n)
    home = home_with(ring)
    db = os.path.join(home, "trustdb.srl")
    def fresh():
        for f in (db, db + "-journal"):
            if os.path.exists(f):
                os.unlink(f)
    upd, _, err = best(home, fresh, "--update-trustdb")
    assert "%d keys processed" % n in err and "\t%d keys inserted" % n in err, err[-500:]
    ref_sigs, out, _ = best(home, lambda: None, "--check-sigs")
    assert out.count("sig!") == 7 * n, out.count("sig!")   # self, binding, 5 certifications
    before = digest(db)
    chk, _, err = best(home, lambda: None, "--check-trustdb")
    assert err.strip().endswith("%d keys processed" % n), err[-300:]
    assert digest(db) == before
    ref_list, out, _ = best(home, lambda: None, "--list-keys")

    # Trust: key 0 ultimately trusted in every run, the five keys it
    # certified trusted fully.
    _, colons, _ = run(home, "--with-colons", "--fingerprint", "--list-keys")
    rows = [l.split(":") for l in colons.splitlines() if l.startswith(("pub", "fpr"))]
    keys, fprs = [], {}
    for i, r in enumerate(rows):
        if r[0] == "pub":
            keys.append(r[4])
            fprs[r[4]] = rows[i + 1][9]
    with open(os.path.join(home, "options"), "w") as f:
        f.write("trusted-key 0x%s\n" % keys[0])
    _, sigs, _ = run(home, "--with-colons", "--list-sigs")
    certified_by_0, current = [], None
    for l in sigs.splitlines():
        f = l.split(":")
        if f[0] == "pub":
            current = f[4]
        elif f[0] == "sig" and f[4] == keys[0] and current != keys[0]:
            certified_by_0.append(current)
    introducers = sorted(set(certified_by_0))[:5]
    assert len(introducers) == 5, introducers
    trust = "".join("%s:5:\n" % fprs[k] for k in introducers).encode()
    run(home, "--import-ownertrust", stdin=trust)
    run(home, "--with-colons", "--list-keys")   # fills the cache
    warm, out, _ = best(home, lambda: None, "--with-colons", "--list-keys")
    letters = [l.split(":")[1] for l in out.splitlines() if l.startswith("pub:")]
    assert letters.count("u") == 1 and letters.count("f") >= 5, (letters.count("u"),
                                                                  letters.count("f"))
    flip = [0]
    def change():
        flip[0] ^= 1
        run(home, "--import-ownertrust",
            stdin=("%s:%d:\n" % (fprs[keys[-1]], 4 if flip[0] else 3)).encode())
    cleared, out2, _ = best(home, change, "--with-colons", "--list-keys")
    assert [l.split(":")[1] for l in out2.splitlines() if l.startswith("pub:")] == letters
    # A key an introducer certified: its path runs through the introducer.
    target = None
    for l in sigs.splitlines():
        f = l.split(":")
        if f[0] == "pub":
            current = f[4]
        elif f[0] == "sig" and f[4] in introducers and current not in introducers + [keys[0]]:
            target = current
            break
    path, out, _ = best(home, lambda: None, "--list-trust-path", "0x" + target)
    assert out.splitlines()[2].startswith(keys[0][8:]), out
    results[n] = dict(update=upd, check=chk, listing=warm, cleared=cleared, path=path,
                      ref_sigs=ref_sigs, ref_list=ref_list)
    shutil.rmtree(home)

print("trust database, best of %d (seconds; ratio to the reference in brackets)" % runs)
print("%8s %16s %16s %16s %16s %8s" % ("keys", "update", "check", "listing", "cleared", "path"))
for n, r in results.items():
    print("%8d %8.2f (%5.2f) %8.2f (%5.2f) %8.2f (%5.2f) %8.2f (%5.2f) %8.3f" % (
        n, r["update"], r["update"] / r["ref_sigs"], r["check"], r["check"] / r["ref_list"],
        r["listing"], r["listing"] / r["ref_list"], r["cleared"], r["cleared"] / r["ref_list"],
        r["path"]))
print("references: --check-sigs and --list-keys of the same keyring")
if len(sizes) > 1:
    a, b = sizes[0], sizes[-1]
    print("time per key, %d keys against %d:" % (b, a))
    for k in ("update", "check", "listing", "cleared"):
        pa, pb = results[a][k] / a, results[b][k] / b
        print("  %-8s %8.1f us -> %8.1f us  (growth %.2f)" % (k, pa * 1e6, pb * 1e6, pb / pa))
PY
