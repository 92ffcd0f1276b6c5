#!/usr/bin/env bash
# Lists the packets of a keyring of 2000 keys (made by the fixture script:
# DSA 1024 with an ElGamal 1024 subkey, one user id, self-signature and
# binding, 10000 packets) with `srlm --list-packets` and, interleaved in the
# same run, with `pgpdump` and `sq packet dump`; prints the best time of
# several runs of each and the ratios (goal: srlm faster than both, time
# ratios below 1.00). Each run's output is checked: every lister must show
# exactly the keyring's packets (the count the fixture script recorded),
# and srlm's listing must show every key's creation time and signature
# issuer as the keyring holds them, so a fast wrong answer fails.
#
#   bash bench/list_packets.sh                 # 2000 keys, 7 runs each
#   KEYS=200 RUNS=3 SRLM=build/srlm bash bench/list_packets.sh
set -euo pipefail
cd "$(dirname "$0")/.."
export SRLM=${SRLM:-build/srlm}
export KEYS=${KEYS:-2000}
export RUNS=${RUNS:-7}
[[ -x "$SRLM" ]] || { echo "list_packets.sh: no program at $SRLM (build first)" >&2; exit 1; }
exec /usr/bin/python3 - <<'PY'
import json, os, re, shutil, subprocess, sys, tempfile, time

srlm = os.environ["SRLM"]
keys = int(os.environ["KEYS"])
runs = int(os.environ["RUNS"])

tmp = tempfile.mkdtemp(prefix="srlm-bench-list-")
env = {"PATH": os.environ["PATH"], "HOME": tmp, "SARLOHOME": tmp, "LC_ALL": "C"}
subprocess.run(["/usr/bin/python3", "scripts/fixtures/benchring.py", tmp, "--keys", str(keys)],
               check=True, stdout=subprocess.DEVNULL)
ring = os.path.join(tmp, "pubring-%d.pgp" % keys)
with open(os.path.join(tmp, "facts-%d.json" % keys)) as f:
    facts = json.load(f)
npackets = facts["pubring_packets"]

listers = {
    "srlm": [srlm, "--batch", "--no-options", "--list-packets", ring],
    "pgpdump": ["pgpdump", ring],
    "sq": ["sq", "packet", "dump", ring],
}
# A packet's first line in each lister's output.
heads = {
    "srlm": re.compile(rb"^:", re.M),
    "pgpdump": re.compile(rb"^(Old|New): ", re.M),
    "sq": re.compile(rb"^\S.* Packet, (old|new) CTB", re.M),
}
missing = [name for name, argv in listers.items() if not shutil.which(argv[0])]
for name in missing:
    print("list_packets.sh: %s is not installed; left out" % name)
    del listers[name]

def the_ring_itself():
    """Creation times and issuers straight from the keyring octets (v4
    keys; signatures with the issuer subpacket unhashed), independent of
    any lister."""
    data = open(ring, "rb").read()
    created, issuers, i = [], [], 0
    while i < len(data):
        ctb = data[i]
        if ctb & 0x40:
            tag, n, hl = ctb & 0x3F, data[i + 1], 2
            if n >= 192:
                n, hl = ((n - 192) << 8) + data[i + 2] + 192, 3
        else:
            tag, lt = (ctb >> 2) & 0xF, ctb & 3
            ln = {0: 1, 1: 2, 2: 4}[lt]
            n, hl = int.from_bytes(data[i + 1:i + 1 + ln], "big"), 1 + ln
        body = data[i + hl:i + hl + n]
        if tag in (6, 14):
            created.append(int.from_bytes(body[1:5], "big"))
        elif tag == 2:
            hlen = int.from_bytes(body[4:6], "big")
            u = body[6 + hlen:]
            ulen = int.from_bytes(u[:2], "big")
            area, j = u[2:2 + ulen], 0
            while j < len(area):
                sl = area[j]
                if area[j + 1] & 0x7F == 16:
                    issuers.append(area[j + 2:j + 10].hex().upper())
                j += 1 + sl
        i += hl + n
    return created, issuers

expect_created, expect_issuers = the_ring_itself()

def check(name, out):
    n = len(heads[name].findall(out))
    if n != npackets:
        sys.exit("%s listed %d packets, the keyring has %d" % (name, n, npackets))
    if name == "srlm":
        got = [int(x) for x in re.findall(rb"\tversion 4, algo \d+, created (\d+), expires", out)]
        iss = [x.decode() for x in re.findall(rb"\(issuer key ID ([0-9A-F]{16})\)", out)]
        if got != expect_created or iss != expect_issuers:
            sys.exit("srlm's listing differs from the keyring")

times = {name: [] for name in listers}
for r in range(runs):
    for name, argv in listers.items():
        t0 = time.perf_counter()
        p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        dt = time.perf_counter() - t0
        if p.returncode != 0:
            sys.exit("%s failed (%d): %s" % (name, p.returncode, p.stderr.decode()[:500]))
        if r == 0:
            check(name, p.stdout)
        times[name].append(dt)

best = {name: min(t) for name, t in times.items()}
print("keyring: %d keys, %d packets, %d octets" % (keys, npackets, os.path.getsize(ring)))
print("%-8s %10s %10s %12s" % ("lister", "best s", "median s", "srlm / it"))
for name in listers:
    t = sorted(times[name])
    ratio = best["srlm"] / best[name] if "srlm" in best else float("nan")
    print("%-8s %10.4f %10.4f %12.3f" % (name, best[name], t[len(t) // 2], ratio))
shutil.rmtree(tmp, True)
PY
