#!/usr/bin/env bash
# Listing and checking one key flooded with signatures or user IDs, end to
# end, on keyrings made by scripts/fixtures/floodring.py: sigs-N holds one
# DSA key with N certifications of its user ID as a keyserver flood brings
# them (every 16th a good one by the key itself, the others by N different
# keys that exist nowhere); uids-N holds one key with N user IDs.
#
# For every size, best of RUNS each, interleaved in the same run:
#   srlm --list-keys, srlm --check-sigs   (the keyblock read, listed, checked)
#   pgpdump FILE                           (a peer's one pass over the packets)
#   srlm --list-packets FILE               (this program's own packet pass)
# and the ratio of --check-sigs to pgpdump, and the time per packet: when
# reading, listing and checking are linear in the key's size, the time per
# packet stays flat from the smallest to the largest size.
#
# Every output is checked: the listing shows the key and all its user IDs,
# the check shows exactly the good signatures as good and the others as
# signed by a missing key.
#
#   bash bench/flood.sh                                  # the sizes below
#   SIGS="10000 150000" UIDS="10000 1000000" RUNS=3 bash bench/flood.sh
#   RINGS=/tmp/flood bash bench/flood.sh                 # keep the keyrings
set -euo pipefail
cd "$(dirname "$0")/.."
export SRLM=${SRLM:-build/srlm}
export RUNS=${RUNS:-3}
export SIGS=${SIGS:-"10000 50000 150000 1000000"}
export UIDS=${UIDS:-"10000 100000 1000000"}
export RINGS=${RINGS:-$(mktemp -d /tmp/srlm-bench-flood-XXXXXX)}
[[ -x "$SRLM" ]] || { echo "flood.sh: no program at $SRLM (build first)" >&2; exit 1; }
args=()
for n in $SIGS; do [[ -f "$RINGS/sigs-$n.pgp" ]] || args+=(--sigs "$n"); done
for n in $UIDS; do [[ -f "$RINGS/uids-$n.pgp" ]] || args+=(--uids "$n"); done
if ((${#args[@]})); then
  /usr/bin/python3 scripts/fixtures/floodring.py "$RINGS" "${args[@]}" >/dev/null
fi
exec /usr/bin/python3 - <<'PY'
import json, os, re, shutil, subprocess, tempfile, time

srlm = os.path.abspath(os.environ["SRLM"])
runs = int(os.environ["RUNS"])
rings = os.environ["RINGS"]
with open(os.path.join(rings, "facts.json")) as f:
    facts = json.load(f)
have_pgpdump = shutil.which("pgpdump")

def home_with(ring):
    home = tempfile.mkdtemp(prefix="srlm-bench-home-")
    shutil.copyfile(ring, os.path.join(home, "pubring.srl"))
    open(os.path.join(home, "secring.srl"), "wb").close()
    return home

def timed(argv, env=None):
    t = time.perf_counter()
    p = subprocess.run(argv, env=env, capture_output=True)
    return time.perf_counter() - t, p

def srlm_run(home, *words):
    env = {"PATH": os.environ["PATH"], "HOME": home, "SARLOHOME": home, "LC_ALL": "C",
           "TZ": "UTC"}
    return timed([srlm, "--batch", "--no-options", *words], env)

def check_list(p, f, checked):
    out = p.stdout
    if p.returncode:
        raise SystemExit("flood.sh: srlm exit code %d" % p.returncode)
    pubs = re.findall(rb"^pub  1024D/([0-9A-F]{8}) ", out, re.M)
    uids = len(re.findall(rb"^uid ", out, re.M)) + len(pubs)
    if pubs != [f["keyid"][8:].encode()] or uids != f["uids"]:
        raise SystemExit("flood.sh: wrong listing (%d keys, %d user ids)" % (len(pubs), uids))
    if checked:
        good = len(re.findall(rb"^sig!", out, re.M))
        missing = len(re.findall(rb"^sig\?", out, re.M))
        if (good, missing) != (f["good_sigs"], f["unknown_sigs"]):
            raise SystemExit("flood.sh: --check-sigs shows %d good, %d missing; want %d, %d"
                             % (good, missing, f["good_sigs"], f["unknown_sigs"]))

def packets_of(f):
    return 2 + f["uids"] - 1 + f["good_sigs"] + f["unknown_sigs"]

print("%-16s %8s %12s %12s %12s %12s %10s %12s"
      % ("keyring", "packets", "--list-keys", "--check-sigs", "pgpdump", "--list-pkts",
         "chk/pgpd", "chk/packet"))
for kind, sizes in (("sigs", os.environ["SIGS"]), ("uids", os.environ["UIDS"])):
    for n in [int(s) for s in sizes.split()]:
        name = "%s-%d.pgp" % (kind, n)
        f = facts[name]
        path = os.path.join(rings, name)
        home = home_with(path)
        times = {"list": [], "check": [], "pgpdump": [], "packets": []}
        for _ in range(runs):
            t, p = srlm_run(home, "--list-keys")
            check_list(p, f, False)
            times["list"].append(t)
            t, p = srlm_run(home, "--check-sigs")
            check_list(p, f, True)
            times["check"].append(t)
            if have_pgpdump:
                t, p = timed(["pgpdump", path])
                if p.returncode or p.stdout.count(b"\nOld: ") + 1 != packets_of(f):
                    raise SystemExit("flood.sh: pgpdump did not list every packet")
                times["pgpdump"].append(t)
            t, p = srlm_run(home, "--list-packets", path)
            if p.returncode or p.stdout.count(b"\n:") + 1 != packets_of(f):
                raise SystemExit("flood.sh: --list-packets did not list every packet")
            times["packets"].append(t)
        b = {k: min(v) if v else float("nan") for k, v in times.items()}
        print("%-16s %8d %10.3f s %10.3f s %10.3f s %10.3f s %10.2f %9.2f us"
              % (name, packets_of(f), b["list"], b["check"], b["pgpdump"], b["packets"],
                 b["check"] / b["pgpdump"], b["check"] / packets_of(f) * 1e6))
        shutil.rmtree(home)
PY
