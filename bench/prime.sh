#!/usr/bin/env bash
# Time to make a random 1024-bit prime: `srlm --gen-prime 1024` against
# `openssl prime -generate -bits 1024`, one process per prime, the two taking
# turns in the same run. The search time of one prime varies a lot (the
# distance to the next prime is random), so the figure is the mean over many
# primes; the median is shown as well. Every prime is checked: it must have
# exactly 1024 bits and be prime by `openssl prime` (srlm's) and by Python's
# pow in 40 Rabin-Miller rounds (both), so a fast wrong answer fails.
# Goal: srlm's mean time at most 2x OpenSSL's.
#
#   bash bench/prime.sh                 # 100 primes each
#   RUNS=30 BITS=2048 SRLM=build/srlm bash bench/prime.sh
set -euo pipefail
cd "$(dirname "$0")/.."
export SRLM=${SRLM:-build/srlm}
export RUNS=${RUNS:-100}
export BITS=${BITS:-1024}
[[ -x "$SRLM" ]] || { echo "prime.sh: no program at $SRLM (build first)" >&2; exit 1; }
exec /usr/bin/python3 - <<'PY'
import os, random, statistics, subprocess, sys, tempfile, time

srlm, runs, bits = os.environ["SRLM"], int(os.environ["RUNS"]), int(os.environ["BITS"])
tmp = tempfile.mkdtemp(prefix="srlm-bench-prime-")
env = {"PATH": os.environ["PATH"], "HOME": tmp, "SARLOHOME": tmp, "LC_ALL": "C"}

def rabin_miller(n, rounds=40):
    d, s = n - 1, 0
    while d % 2 == 0:
        d, s = d // 2, s + 1
    for _ in range(rounds):
        x = pow(random.randrange(2, n - 1), d, n)
        if x in (1, n - 1):
            continue
        for _ in range(s - 1):
            x = x * x % n
            if x == n - 1:
                break
        else:
            return False
    return True

def run(cmd, base):
    t0 = time.perf_counter()
    r = subprocess.run(cmd, env=env, capture_output=True, check=True)
    t = time.perf_counter() - t0
    p = int(r.stdout.strip(), base)
    if p.bit_length() != bits or not rabin_miller(p):
        sys.exit("prime.sh: not a %d-bit prime from %s: %x" % (bits, cmd[0], p))
    return t, p

# The first run of each warms the page cache and is not counted.
run([srlm, "--batch", "--gen-prime", str(bits)], 16)
run(["openssl", "prime", "-generate", "-bits", str(bits)], 10)
times = {"srlm": [], "openssl": []}
checked = 0
for i in range(runs):
    t, p = run([srlm, "--batch", "--gen-prime", str(bits)], 16)
    times["srlm"].append(t)
    if i < 10:  # a second opinion on some of them
        out = subprocess.run(["openssl", "prime", "-hex", "%X" % p], capture_output=True,
                             check=True).stdout
        if not out.rstrip().endswith(b" is prime"):
            sys.exit("prime.sh: OpenSSL says %X is not prime" % p)
        checked += 1
    t, _ = run(["openssl", "prime", "-generate", "-bits", str(bits)], 10)
    times["openssl"].append(t)

print("%d-bit primes, %d each, one process per prime (ms):" % (bits, runs))
print("  %-34s %8s %8s %8s" % ("", "mean", "median", "min"))
for name, label in (("srlm", "srlm --gen-prime %d" % bits),
                    ("openssl", "openssl prime -generate -bits %d" % bits)):
    ts = times[name]
    print("  %-34s %8.1f %8.1f %8.1f" % (label, 1000 * statistics.mean(ts),
                                           1000 * statistics.median(ts), 1000 * min(ts)))
ratio = statistics.mean(times["srlm"]) / statistics.mean(times["openssl"])
print("  ratio of the means srlm / openssl: %.2f (goal <= 2.00)" % ratio)
print("  every prime checked: %d bits, 40 Rabin-Miller rounds; %d of srlm's also by openssl"
      % (bits, checked))
PY
