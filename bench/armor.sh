#!/usr/bin/env bash
# Armors and dearmors one large file with `srlm --enarmor` / `srlm --dearmor`
# and, interleaved in the same run, with coreutils `base64` / `base64 -d`;
# prints the best time of several runs, the throughput and the ratio
# (goal: srlm at least as fast as coreutils, time ratio <= 1.00). It then
# measures srlm's peak memory for a 1 GiB file and a 1 MiB file in both
# directions (goal: a few MiB, not growing with the file).
# Every result is checked: srlm's armor must decode (Python's base64, and sq
# when installed, which checks the CRC-24 too) to the input, and both
# dearmored outputs must equal the input, so a fast wrong answer fails.
#
#   bash bench/armor.sh                       # 256 MiB file, 5 runs each
#   SIZE_MIB=64 RUNS=3 SRLM=build/srlm bash bench/armor.sh
set -euo pipefail
cd "$(dirname "$0")/.."
export SRLM=${SRLM:-build/srlm}
export SIZE_MIB=${SIZE_MIB:-256}
export RUNS=${RUNS:-5}
export RSS_MIB=${RSS_MIB:-1024}
[[ -x "$SRLM" ]] || { echo "armor.sh: no program at $SRLM (build first)" >&2; exit 1; }
exec /usr/bin/python3 - <<'PY'
import base64, hashlib, os, shutil, subprocess, sys, tempfile, time

srlm = os.environ["SRLM"]
size = int(os.environ["SIZE_MIB"]) << 20
runs = int(os.environ["RUNS"])
rss_size = int(os.environ["RSS_MIB"]) << 20

tmp = tempfile.mkdtemp(prefix="srlm-bench-armor-")
env = {"PATH": os.environ["PATH"], "HOME": tmp, "SARLOHOME": tmp, "LC_ALL": "C"}

def make_file(name, n):
    path = os.path.join(tmp, name)
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for i in range(n >> 20):
            f.write(block[i % 251:] + block[:i % 251])  # no two MiB alike
        f.write(block[:n & ((1 << 20) - 1)])
    return path

def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()

def run(argv, stdin=None, stdout=None):
    """Runs argv, with standard input and output on the named files;
    returns the wall-clock seconds. Opening and closing the output file is
    timed as srlm's own opening and closing are, and every output file is
    new (a file that is cut and written again costs more to close)."""
    for path in (stdout,) if stdout else ():
        if os.path.exists(path):
            os.remove(path)
    t0 = time.perf_counter()
    fin = open(stdin, "rb") if stdin else subprocess.DEVNULL
    fout = open(stdout, "wb") if stdout else subprocess.DEVNULL
    p = subprocess.run(argv, stdin=fin, stdout=fout, stderr=subprocess.PIPE, env=env)
    for f in (fin, fout):
        if f is not subprocess.DEVNULL:
            f.close()
    dt = time.perf_counter() - t0
    if p.returncode != 0:
        sys.exit("%s failed (%d): %s" % (" ".join(argv), p.returncode, p.stderr.decode()))
    return dt

def crc24(data):
    # the table method of RFC 4880, 6.1, in Python: independent of srlm
    table = []
    for b in range(256):
        c = b << 16
        for _ in range(8):
            c <<= 1
            if c & 0x1000000:
                c ^= 0x1864CFB
        table.append(c & 0xFFFFFF)
    crc = 0xB704CE
    for b in data:
        crc = ((crc << 8) & 0xFFFFFF) ^ table[(crc >> 16) ^ b]
    return crc

def check_armor(path, want_sha, check_crc):
    """srlm's armor decodes to the input; the checksum line matches."""
    with open(path, "rb") as f:
        text = f.read()
    head, rest = text.split(b"\n\n", 1)
    lines = rest.split(b"\n")
    assert lines[-1] == b"" and lines[-2] == b"-----END PGP ARMORED FILE-----", lines[-3:]
    assert lines[-3].startswith(b"="), lines[-3]
    assert all(len(l) == 64 for l in lines[:-5]), "radix-64 lines of 64 characters"
    data = base64.b64decode(b"".join(lines[:-3]), validate=True)
    if hashlib.sha256(data).hexdigest() != want_sha:
        sys.exit("srlm --enarmor wrote armor of other data")
    if check_crc and base64.b64decode(lines[-3][1:]) != crc24(data).to_bytes(3, "big"):
        sys.exit("srlm --enarmor wrote a wrong checksum")

big = make_file("big", size)
want = sha256(big)
srlm_asc = os.path.join(tmp, "big.asc")
srlm_out = os.path.join(tmp, "big.asc.srl")
core_asc = os.path.join(tmp, "big.b64")
core_out = os.path.join(tmp, "big.b64.out")
subprocess.run(["cat", big], stdout=subprocess.DEVNULL, check=True)  # warm the page cache

best = {k: float("inf") for k in ("srlm enarmor", "base64", "srlm dearmor", "base64 -d")}
for i in range(runs):
    for path in (srlm_asc, srlm_out):
        if os.path.exists(path):
            os.remove(path)
    best["srlm enarmor"] = min(best["srlm enarmor"], run([srlm, "--batch", "--enarmor", big]))
    best["base64"] = min(best["base64"], run(["base64"], stdin=big, stdout=core_asc))
    best["srlm dearmor"] = min(best["srlm dearmor"],
                               run([srlm, "--batch", "--dearmor", srlm_asc]))
    best["base64 -d"] = min(best["base64 -d"], run(["base64", "-d"], stdin=core_asc,
                                                   stdout=core_out))
    if i == 0:
        check_armor(srlm_asc, want, check_crc=size <= (64 << 20))
        if shutil.which("sq"):  # sq checks the checksum line as well
            sq_out = os.path.join(tmp, "big.sq")
            run(["sq", "dearmor", "-o", sq_out, srlm_asc])
            if sha256(sq_out) != want:
                sys.exit("sq dearmors srlm's armor to other data")
            os.remove(sq_out)
        if sha256(srlm_out) != want or sha256(core_out) != want:
            sys.exit("a dearmored output differs from the input")

mib = size / (1 << 20)
print("file: %d MiB of random bytes, best of %d runs, machine: %s, %d cores"
      % (mib, runs, os.uname().machine, os.cpu_count()))
print("%-14s %8s %10s %14s" % ("tool", "seconds", "MiB/s", "srlm / coreutils"))
failed = False
for ours, theirs in (("srlm enarmor", "base64"), ("srlm dearmor", "base64 -d")):
    ratio = best[ours] / best[theirs]
    print("%-14s %8.3f %10.0f" % (theirs, best[theirs], mib / best[theirs]))
    print("%-14s %8.3f %10.0f %14.2f%s" % (ours, best[ours], mib / best[ours], ratio,
                                           "" if ratio <= 1.0 else "   (slower than coreutils)"))
    failed |= ratio > 1.0

def peak_rss(argv):
    p = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, env=env, check=True)
    return int(p.stderr.decode().split()[-1])

if os.path.exists("/usr/bin/time"):
    for name in os.listdir(tmp):
        os.remove(os.path.join(tmp, name))
    rows = []
    for label, n in (("1 MiB", 1 << 20), ("%d MiB" % (rss_size >> 20), rss_size)):
        f = make_file("rss", n)
        enc = peak_rss([srlm, "--batch", "--enarmor", f])
        dec = peak_rss([srlm, "--batch", "-o", f + ".out", "--dearmor", f + ".asc"])
        if sha256(f + ".out") != sha256(f):
            sys.exit("dearmored output differs from the input (memory run)")
        rows.append((label, enc, dec))
        for suffix in ("", ".asc", ".out"):
            os.remove(f + suffix)
    print("peak memory of srlm (KiB): " + ", ".join(
        "%s: --enarmor %d, --dearmor %d" % r for r in rows))
    small, large = rows
    if max(large[1:]) > 8192 or max(large[1:]) > max(small[1:]) + 1024:
        print("memory grows with the file or exceeds 8 MiB")
        failed = True

shutil.rmtree(tmp)
sys.exit(1 if failed else 0)
PY
