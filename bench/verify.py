#!/usr/bin/python3
"""Signature verification against sqv and sq verify, in one run on the same
data (nothing here is committed; everything is made in a temporary
directory):

1. A large file (SIZE_MIB, default 1024 MiB of AES-CTR keystream from
   openssl) signed one-pass with SHA-1 by Frank of tests/data/verify: the
   program verifies the message (data to /dev/null), sq verifies the same
   message (data to /dev/null), sqv verifies the same signature as a
   detached signature over the data file. Best of RUNS (default 3) wall
   times, throughput, peak memory (maximum resident set); the ratio is
   sqv's time over the program's.
2. A small signed message checked against a keyring of 2,000 keys (made
   by scripts/fixtures/benchring.py) plus the verification ring: the
   program per run against sqv per run on the same signature, best of
   RUNS_SMALL (default 20).

Every run must end with exit code 0 and a good signature (a fast wrong
answer cannot pass). sq and sqv run under faketime 2010 so that their
policy accepts SHA-1 and DSA-1024.

    /usr/bin/python3 bench/verify.py            (build/srlm)
    SIZE_MIB=256 RUNS=5 /usr/bin/python3 bench/verify.py
"""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")
os.environ.setdefault("SRLM_SOURCE_DIR", ROOT)
os.environ.setdefault("SRLM_TEST_DATA", os.path.join(ROOT, "tests", "data"))
sys.path.insert(0, os.path.join(ROOT, "tests", "cli"))
sys.path.insert(0, os.path.join(ROOT, "scripts", "fixtures"))

import msgbuild  # noqa: E402
from msgbuild import P  # noqa: E402

SRLM = os.environ.get("SRLM", os.path.join(ROOT, "build", "srlm"))
SIZE = int(os.environ.get("SIZE_MIB", "1024")) << 20
RUNS = int(os.environ.get("RUNS", "3"))
RUNS_SMALL = int(os.environ.get("RUNS_SMALL", "20"))
FAKETIME = ["faketime", "2010-06-01 12:00:00"]
VERIFY = os.path.join(ROOT, "tests", "data", "verify")


def timed(argv, env=None, stdout=subprocess.DEVNULL):
    """(seconds, peak resident KiB, rc, stderr) of one run. The peak comes
    from /usr/bin/time, whose child starts from its small image (a child
    of this interpreter would count the interpreter's pages)."""
    with tempfile.NamedTemporaryFile() as rss:
        t0 = time.perf_counter()
        p = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss.name] + argv, env=env,
                           stdout=stdout, stderr=subprocess.PIPE)
        t = time.perf_counter() - t0
        peak = int(open(rss.name).read().split()[-1])
    return t, peak, p.returncode, p.stderr


def best(argv, runs, check, env=None):
    times, rss = [], 0
    for _ in range(runs):
        t, m, rc, err = timed(argv, env)
        if rc != 0 or not check(err):
            sys.exit("run failed (%d): %s\n%s" % (rc, " ".join(argv), err.decode("latin-1")))
        times.append(t)
        rss = max(rss, m)
    return min(times), rss


def signed_large(d, m):
    """Writes d/data, d/msg.pgp (one-pass message over it) and d/data.sig
    (the same signature, detached)."""
    data = os.path.join(d, "data")
    with open(data, "wb") as out:
        p = subprocess.Popen(["openssl", "enc", "-aes-128-ctr", "-nosalt", "-K", "00" * 16,
                              "-iv", "00" * 16, "-in", "/dev/zero"], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
        left = SIZE
        while left:
            chunk = p.stdout.read(min(left, 1 << 20))
            out.write(chunk)
            left -= len(chunk)
        p.kill()
        p.wait()
    key = m.key("frank")
    hashed = P.subpacket(2, P.u32(msgbuild.SIG_TIME))
    trailer = P.v4_trailer(0x00, key.algo, P.H_SHA1, hashed)
    h = hashlib.sha1()
    with open(data, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    h.update(trailer)
    digest = h.digest()
    mpis = P.dsa_sign(key, digest, m.rng)
    unhashed = P.subpacket(16, key.keyid())
    body = (bytes([4, 0x00, key.algo, P.H_SHA1]) + len(hashed).to_bytes(2, "big") + hashed +
            len(unhashed).to_bytes(2, "big") + unhashed + digest[:2] + b"".join(P.mpi(v) for v in mpis))
    sig = P.old_packet(2, body)
    with open(os.path.join(d, "data.sig"), "wb") as f:
        f.write(sig)
    with open(os.path.join(d, "msg.pgp"), "wb") as out, open(data, "rb") as f:
        out.write(m.onepass_packet("frank"))
        # A literal packet with a 5-octet length: mode b, no name, a date.
        out.write(b"\xcb\xff" + (SIZE + 6).to_bytes(4, "big") + b"b\x00" + P.u32(msgbuild.DATA_TIME))
        shutil.copyfileobj(f, out, 1 << 20)
        out.write(sig)
    return data


def good(err):
    return b"Good signature from" in err


def main():
    m = msgbuild.Signers()
    with tempfile.TemporaryDirectory(prefix="srlm-bench-verify-", dir="/tmp") as d:
        home = os.path.join(d, "home")
        os.mkdir(home, 0o700)
        shutil.copyfile(os.path.join(VERIFY, "ring.pgp"), os.path.join(home, "pubring.srl"))
        open(os.path.join(home, "secring.srl"), "wb").close()
        env = dict(os.environ, SARLOHOME=home, LC_ALL="C", TZ="UTC")
        ring = os.path.join(VERIFY, "ring.pgp")

        print("== one-pass SHA-1 signed file of %d MiB" % (SIZE >> 20))
        data = signed_large(d, m)
        msg = os.path.join(d, "msg.pgp")
        sig = os.path.join(d, "data.sig")
        # The trust database is created and the signer inserted before the
        # timed runs.
        best([SRLM, "--batch", "-o", "/dev/null", "--yes", msg], 1, good, env)
        ours, ours_rss = best([SRLM, "--batch", "-o", "/dev/null", "--yes", msg], RUNS, good, env)
        sqv, sqv_rss = best(FAKETIME + ["sqv", "--keyring", ring, sig, data], RUNS,
                            lambda e: True)
        sq, sq_rss = best(FAKETIME + ["sq", "verify", "--signer-cert", ring, msg], RUNS,
                          lambda e: b"1 good signature" in e)
        mib = SIZE / (1 << 20)
        for name, t, rss in (("srlm", ours, ours_rss), ("sqv", sqv, sqv_rss),
                             ("sq verify", sq, sq_rss)):
            print("%-10s %7.3f s  %8.1f MiB/s  peak %7.1f MiB" % (name, t, mib / t, rss / 1024))
        print("throughput srlm/sqv: %.2fx   srlm/sq: %.2fx" % (sqv / ours, sq / ours))
        os.unlink(msg)
        os.unlink(data)

        print("== small signed message, keyring of 2,000 keys plus the verification ring")
        rings = os.path.join(d, "rings")
        subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "scripts", "fixtures", "benchring.py"),
                        rings, "--keys", "2000"], check=True, stdout=subprocess.DEVNULL)
        big = os.path.join(d, "big.pgp")
        with open(big, "wb") as out:
            for name in (os.path.join(rings, "pubring-2000.pgp"), ring):
                with open(name, "rb") as f:
                    out.write(f.read())
        shutil.copyfile(big, os.path.join(home, "pubring.srl"))
        note = b"A short note, signed.\n"
        small = os.path.join(d, "note.pgp")
        with open(small, "wb") as f:
            f.write(m.onepass("frank", note))
        with open(os.path.join(d, "note"), "wb") as f:
            f.write(note)
        with open(os.path.join(d, "note.sig"), "wb") as f:
            f.write(m.detached("frank", note))
        best([SRLM, "--batch", "-o", "/dev/null", "--yes", small], 1, good, env)
        ours, ours_rss = best([SRLM, "--batch", "-o", "/dev/null", "--yes", small], RUNS_SMALL,
                              good, env)
        sqv, sqv_rss = best(FAKETIME + ["sqv", "--keyring", big, os.path.join(d, "note.sig"),
                                        os.path.join(d, "note")], RUNS_SMALL, lambda e: True)
        for name, t, rss in (("srlm", ours, ours_rss), ("sqv", sqv, sqv_rss)):
            print("%-10s %7.2f ms per run  peak %6.1f MiB" % (name, t * 1000, rss / 1024))
        print("per run srlm/sqv: %.2fx faster" % (sqv / ours))


if __name__ == "__main__":
    main()
