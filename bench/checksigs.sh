#!/usr/bin/env bash
# Signature checking of whole keyrings: `srlm --check-sigs` against
# `sq inspect --certifications` on the same keyrings, for every size in
# SIZES, interleaved in one run (best of RUNS each). The keyrings come from
# scripts/fixtures/benchring.py: N keys (DSA 1024 with an ElGamal 1024
# subkey, one user id, self-signature and binding) and N certifications,
# each by another key of the ring, so that 3N signatures are checked and N
# of them need their signer looked up by key id. sq verifies the
# self-signatures and bindings and lists the certifications without
# verifying them (it says so), so it does two thirds of srlm's
# cryptographic work.
#
# Also timed, for the share of the key lookups: `srlm --list-sigs` on the
# same keyring (the same lookups of signers and their user ids, no
# cryptography). With BEFORE=path/to/another/srlm that program's
# --check-sigs and --list-sigs are timed in the same rounds.
#
# Every output is checked: --check-sigs must show all 3N signatures good
# ("sig!") and nothing else, --list-sigs must name every signer, sq must
# report every certificate.
#
#   bash bench/checksigs.sh                          # 2000 and 20000 keys
#   SIZES=2000 RUNS=5 bash bench/checksigs.sh
#   RINGS=/tmp/rings BEFORE=/tmp/old/srlm bash bench/checksigs.sh
set -euo pipefail
cd "$(dirname "$0")/.."
export SRLM=${SRLM:-build/srlm}
export BEFORE=${BEFORE:-}
export RUNS=${RUNS:-3}
export SIZES=${SIZES:-"2000 20000"}
export RINGS=${RINGS:-$(mktemp -d /tmp/srlm-bench-checksigs-XXXXXX)}
[[ -x "$SRLM" ]] || { echo "checksigs.sh: no program at $SRLM (build first)" >&2; exit 1; }
for n in $SIZES; do
  [[ -f "$RINGS/certring-$n.pgp" ]] ||
    /usr/bin/python3 scripts/fixtures/benchring.py "$RINGS" --keys "$n" >/dev/null
done
exec /usr/bin/python3 - <<'PY'
import json, os, re, shutil, subprocess, tempfile, time

srlm = os.path.abspath(os.environ["SRLM"])
before = os.path.abspath(os.environ["BEFORE"]) if os.environ["BEFORE"] else None
runs = int(os.environ["RUNS"])
sizes = [int(n) for n in os.environ["SIZES"].split()]
rings = os.environ["RINGS"]
if not (shutil.which("sq") and shutil.which("faketime")):
    raise SystemExit("checksigs.sh: needs sq and faketime (bash scripts/setup.sh)")
# sq's policy rejects SHA-1 and DSA 1024 at today's date; the keyrings date
# from 2005.
SQ = ["faketime", "2012-01-01 00:00:00", "sq", "inspect", "--certifications"]

def home_with(ring):
    home = tempfile.mkdtemp(prefix="srlm-bench-home-")
    shutil.copyfile(ring, os.path.join(home, "pubring.srl"))
    open(os.path.join(home, "secring.srl"), "wb").close()
    return home

def timed(cmd, env=None):
    t = time.perf_counter()
    p = subprocess.run(cmd, env=env, capture_output=True)
    return time.perf_counter() - t, p

def srlm_cmd(prog, home, command):
    env = {"PATH": os.environ["PATH"], "HOME": home, "SARLOHOME": home, "LC_ALL": "C",
           "TZ": "UTC"}
    return lambda: timed([prog, "--batch", "--no-options", command], env)

def check_checksigs(p, nsigs):
    good = len(re.findall(rb"^sig!", p.stdout, re.M))
    other = len(re.findall(rb"^(sig|rev)[^! ]", p.stdout, re.M))
    if p.returncode or good != nsigs or other:
        raise SystemExit("checksigs.sh: --check-sigs shows %d good of %d, %d others (exit %d)"
                         % (good, nsigs, other, p.returncode))

def check_listsigs(p, nsigs):
    if p.returncode or len(re.findall(rb"^sig ", p.stdout, re.M)) != nsigs or \
            b"[User id not found]" in p.stdout:
        raise SystemExit("checksigs.sh: wrong --list-sigs output")

def check_sq(p, nkeys):
    if p.returncode or len(re.findall(rb"^\s*Fingerprint: ", p.stdout, re.M)) != nkeys:
        raise SystemExit("checksigs.sh: sq inspect did not report %d certificates" % nkeys)

results = {}
for n in sizes:
    with open(os.path.join(rings, "facts-%d.json" % n)) as f:
        facts = json.load(f)
    nsigs = facts["certring_signatures"]
    ring = os.path.join(rings, "certring-%d.pgp" % n)
    home = home_with(ring)
    jobs = [("srlm --check-sigs", srlm_cmd(srlm, home, "--check-sigs"),
             lambda p: check_checksigs(p, nsigs)),
            ("sq inspect --certifications", lambda: timed(SQ + [ring]),
             lambda p: check_sq(p, n)),
            ("srlm --list-sigs", srlm_cmd(srlm, home, "--list-sigs"),
             lambda p: check_listsigs(p, nsigs))]
    if before:
        jobs += [("before --check-sigs", srlm_cmd(before, home, "--check-sigs"),
                  lambda p: check_checksigs(p, nsigs)),
                 ("before --list-sigs", srlm_cmd(before, home, "--list-sigs"),
                  lambda p: check_listsigs(p, nsigs))]
    best = {}
    for _ in range(runs):  # interleaved rounds
        for label, run, check in jobs:
            t, p = run()
            check(p)
            best[label] = min(best.get(label, t), t)
    results[n] = (nsigs, best)
    print("%d keys, %d signatures (%d certifications by other keys), best of %d:"
          % (n, nsigs, facts["certifications"], runs))
    for label, _, _ in jobs:
        print("  %-30s %8.3f s  %7.1f us per signature" % (label, best[label],
                                                             best[label] / nsigs * 1e6))
    sq = best["sq inspect --certifications"]
    print("  srlm --check-sigs / sq inspect --certifications: %.2f" % (best["srlm --check-sigs"] / sq))
    if before:
        print("  before --check-sigs / sq inspect --certifications: %.2f"
              % (best["before --check-sigs"] / sq))
    shutil.rmtree(home)

if len(sizes) > 1:
    lo, hi = min(sizes), max(sizes)
    per = lambda n, k: results[n][1][k] / results[n][0]
    print("time per signature, %d keys / %d keys: --check-sigs %.2f, --list-sigs %.2f"
          % (hi, lo, per(hi, "srlm --check-sigs") / per(lo, "srlm --check-sigs"),
             per(hi, "srlm --list-sigs") / per(lo, "srlm --list-sigs")))
PY
