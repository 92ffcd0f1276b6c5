#!/usr/bin/env bash
# Compares two builds of srlm on the same work in one run: the listing and
# lookup commands end to end (packet listing, key listings, signature
# checks, secret-key listing, lookups by name and by key id) on a keyring of
# KEYS keys made by the fixture script, each command run by the old and the
# new program in turn, best of RUNS each. Both programs must give the same
# standard output, standard error and exit code for every command, so a
# fast wrong answer fails the run. With OLD_BENCH and NEW_BENCH (two build
# directories' bench/ folders) the Google Benchmark programs of both builds
# (digests, ciphers, MPI, I/O buffer, key lookup) run in turn as well.
# Prints each time and the ratio new / old (1.00: the same).
#
#   bash bench/compare-builds.sh OLD/srlm NEW/srlm
#   KEYS=200 RUNS=3 OLD_BENCH=old/bench NEW_BENCH=new/bench bash bench/compare-builds.sh OLD NEW
set -euo pipefail
cd "$(dirname "$0")/.."
[[ $# == 2 && -x "$1" && -x "$2" ]] || { echo "usage: compare-builds.sh OLD_SRLM NEW_SRLM" >&2; exit 2; }
export OLD=$1 NEW=$2
export KEYS=${KEYS:-2000}
export RUNS=${RUNS:-7}
exec /usr/bin/python3 - <<'PY'
import json, os, re, shutil, subprocess, sys, tempfile, time

old, new = os.path.abspath(os.environ["OLD"]), os.path.abspath(os.environ["NEW"])
keys, runs = int(os.environ["KEYS"]), int(os.environ["RUNS"])
tmp = tempfile.mkdtemp(prefix="srlm-bench-compare-")
subprocess.run(["/usr/bin/python3", "scripts/fixtures/benchring.py", tmp, "--keys", str(keys),
                "--certs", str(keys)], check=True, stdout=subprocess.DEVNULL)
pub = os.path.join(tmp, "pubring-%d.pgp" % keys)
cert = os.path.join(tmp, "certring-%d.pgp" % keys)
# A secret keyring of `keys` keyblocks: the fixture secret keyring repeated.
one = open("tests/data/keys/secring.pgp", "rb").read()
sec = os.path.join(tmp, "secring-big.pgp")
with open(sec, "wb") as f:
    f.write(one * max(1, keys // 4))

def home_with(ring, secring=None):
    h = tempfile.mkdtemp(dir=tmp)
    shutil.copy(ring, os.path.join(h, "pubring.srl"))
    shutil.copy(secring or os.path.join("tests/data/keys/secring.pgp"), os.path.join(h, "secring.srl"))
    return h

def run(prog, home, args):
    env = {"PATH": "/usr/bin:/bin", "HOME": home, "SARLOHOME": home, "LC_ALL": "C"}
    t = time.perf_counter()
    p = subprocess.run([prog, "--batch", "--no-options"] + args, env=env, capture_output=True)
    return time.perf_counter() - t, (p.returncode, p.stdout, p.stderr.replace(home.encode(), b"H"))

hpub, hcert, hsec = home_with(pub), home_with(cert), home_with(pub, sec)
# Names to look up: the key ids of every 40th key, and as many user-id texts.
_, (_, colons, _) = run(new, hpub, ["--with-colons", "--list-keys"])
ids = [l.split(":")[4] for l in colons.decode().splitlines() if l.startswith("pub:")][::40]
uids = [l.split(":")[9] for l in colons.decode().splitlines() if l.startswith("pub:")][::40]
work = [
    ("--list-packets", hpub, ["--list-packets", pub]),
    ("--list-keys", hpub, ["--list-keys"]),
    ("--list-sigs", hpub, ["--list-sigs"]),
    ("--with-colons --fingerprint x2 --list-keys", hpub,
     ["--with-colons", "--fingerprint", "--fingerprint", "--list-keys"]),
    ("--check-sigs (certifications)", hcert, ["--check-sigs"]),
    ("--list-secret-keys", hsec, ["--list-secret-keys"]),
    ("--list-keys %d key ids" % len(ids), hpub, ["--list-keys"] + ["0x" + i for i in ids]),
    ("--list-keys %d user ids" % len(uids), hpub, ["--list-keys"] + uids),
]
print("%d keys, best of %d, old %s, new %s" % (keys, runs, old, new))
print("%-44s %9s %9s %7s" % ("command", "old", "new", "new/old"))
bad = 0
for name, home, args in work:
    best = {old: 1e9, new: 1e9}
    outs = {}
    for _ in range(runs):
        for prog in (old, new):
            t, out = run(prog, home, args)
            best[prog] = min(best[prog], t)
            outs.setdefault(prog, out)
            if out != outs[prog]:
                print("  %s: output changed between runs" % name); bad = 1
    same = outs[old] == outs[new]
    if not same: bad = 1
    print("%-44s %8.3fs %8.3fs %7.2f%s" % (name, best[old], best[new], best[new] / best[old],
                                          "" if same else "  OUTPUT DIFFERS"))

ob, nb = os.environ.get("OLD_BENCH"), os.environ.get("NEW_BENCH")
if ob and nb:
    progs = {"bench_digests": "BM_srlm", "bench_cipher": "srlm", "bench_mpi": "BM_mpi",
             "bench_getkey": "BM_"}
    for prog, flt in progs.items():
        po, pn = os.path.join(ob, prog), os.path.join(nb, prog)
        if not (os.access(po, os.X_OK) and os.access(pn, os.X_OK)): continue
        best = {}
        for _ in range(3):
            for side, p in (("old", po), ("new", pn)):
                r = subprocess.run([p, "--benchmark_filter=" + flt, "--benchmark_format=json",
                                    "--benchmark_min_time=%s" % ("1" if prog == "bench_getkey" else "0.1")],
                                   capture_output=True, text=True)
                try:
                    data = json.loads(r.stdout[r.stdout.index("{"):r.stdout.rindex("}") + 1])
                except ValueError:
                    continue
                for b in data.get("benchmarks", []):
                    if b.get("error_occurred") or b.get("cpu_time", 0) <= 0: continue
                    k = (b["name"], side)
                    best[k] = min(best.get(k, 1e30), b["cpu_time"])
        names = sorted({k[0] for k in best})
        for n in names:
            if (n, "old") in best and (n, "new") in best:
                print("%-44s %9.4g %9.4g %7.2f" % (prog + " " + n[:30], best[(n, "old")],
                                                   best[(n, "new")], best[(n, "new")] / best[(n, "old")]))
shutil.rmtree(tmp)
sys.exit(bad)
PY
