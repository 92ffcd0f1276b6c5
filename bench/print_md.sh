#!/usr/bin/env bash
# Hashes one large file with each digest through `srlm --print-md` and, in
# the same run, with `openssl dgst` and coreutils md5sum/sha1sum; prints the
# best time of several runs, the throughput, srlm's ratio to OpenSSL (goal:
# at least 0.90) and srlm's peak memory for the large file and for a small
# one (memory must not grow with the file). Every digest is checked against
# OpenSSL's, so a fast wrong answer fails the run.
#
#   bash bench/print_md.sh            # 1 GiB file, 5 runs each
#   SIZE_MIB=256 RUNS=3 SRLM=build/srlm bash bench/print_md.sh
set -euo pipefail
cd "$(dirname "$0")/.."
export SRLM=${SRLM:-build/srlm}
export SIZE_MIB=${SIZE_MIB:-1024}
export RUNS=${RUNS:-5}
[[ -x "$SRLM" ]] || { echo "print_md.sh: no program at $SRLM (build first)" >&2; exit 1; }
exec /usr/bin/python3 - <<'PY'
import os, re, subprocess, sys, tempfile, time

srlm = os.environ["SRLM"]
size = int(os.environ["SIZE_MIB"]) << 20
runs = int(os.environ["RUNS"])
legacy = ["-provider", "legacy", "-provider", "default"]
algos = [  # srlm name, openssl name, coreutils program
    ("MD5", "md5", "md5sum"),
    ("SHA1", "sha1", "sha1sum"),
    ("RIPEMD160", "ripemd160", None),
]

tmp = tempfile.mkdtemp(prefix="srlm-bench-")
big = os.path.join(tmp, "big")
small = os.path.join(tmp, "small")
with open(big, "wb") as f:
    block = os.urandom(1 << 20)
    for i in range(size >> 20):
        f.write(block[i % 251:] + block[:i % 251])  # no two MiB alike
with open(small, "wb") as f:
    f.write(os.urandom(1 << 20))

env = {"PATH": os.environ["PATH"], "HOME": tmp, "SARLOHOME": tmp, "LC_ALL": "C"}

def run(argv):
    """Runs argv; returns (seconds, standard output)."""
    t0 = time.perf_counter()
    p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    dt = time.perf_counter() - t0
    if p.returncode != 0:
        sys.exit("%s failed (%d): %s" % (" ".join(argv), p.returncode, p.stderr.decode()))
    return dt, p.stdout

def peak_rss(argv):
    """Peak resident memory (KiB) of one run, as GNU time reports it."""
    if not os.path.exists("/usr/bin/time"):
        return 0  # not measured
    p = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, env=env, check=True)
    return int(p.stderr.decode().split()[-1])

def hexof(text):
    """The digest in lower-case hex from any of the three output formats."""
    line = text.decode().strip()
    if "= " in line:                       # openssl: NAME(file)= hex
        return line.rsplit("= ", 1)[1]
    if line.startswith(big + ": "):        # srlm: file: grouped HEX
        return line[len(big) + 2:].replace(" ", "").lower()
    return line.split()[0]                 # coreutils: hex  file

subprocess.run(["cat", big], stdout=subprocess.DEVNULL, check=True)  # warm the page cache
mib = size / (1 << 20)
print("file: %d MiB, best of %d runs, machine: %s" % (mib, runs, os.uname().machine))
print("%-10s %-10s %8s %10s %12s" % ("algorithm", "tool", "seconds", "MiB/s", "time / srlm"))
failed = False
for name, ossl, core in algos:
    tools = [("srlm", [srlm, "--print-md", name, big]),
             ("openssl", ["openssl", "dgst"] + (legacy if ossl == "ripemd160" else []) + ["-" + ossl, big])]
    if core:
        tools.append((core, [core, big]))
    best = {t: float("inf") for t, _ in tools}
    digests = {}
    for _ in range(runs):
        for t, argv in tools:  # interleaved, so drift hits every tool alike
            dt, out = run(argv)
            best[t] = min(best[t], dt)
            digests[t] = hexof(out)
    for t, _ in tools:
        print("%-10s %-10s %8.3f %10.1f %12s" % (name, t, best[t], mib / best[t],
              "%.2f" % (best[t] / best["srlm"]) if t != "srlm" else ""))
    ref = digests["openssl"]
    for t, d in digests.items():
        if d != ref:
            print("DIGEST MISMATCH: %s gives %s, openssl %s" % (t, d, ref))
            failed = True
    share = best["openssl"] / best["srlm"]
    rss_big = peak_rss([srlm, "--print-md", name, big])
    rss_small = peak_rss([srlm, "--print-md", name, small])
    print("%-10s srlm throughput %.2f of openssl's (goal 0.90: %s); peak memory %d KiB (1 MiB file: %d KiB)"
          % (name, share, "met" if share >= 0.90 else "NOT MET", rss_big, rss_small))
    if rss_big > rss_small + 1024:
        print("MEMORY GROWS WITH THE FILE SIZE")
        failed = True

os.unlink(big)
os.unlink(small)
os.rmdir(tmp)
sys.exit(1 if failed else 0)
PY
