#!/usr/bin/env bash
# Keyring files of 200, 2000 and 20000 keys (scripts/fixtures/benchring.py):
# how enumeration, search and one durable change grow with the keyring, each
# against a reference measured in the same run. Driven through the test
# driver ringtool (build/tests/ringtool), which calls the keyblock-resource
# operations directly.
#
#   enumerate  every keyblock read (ringtool list)   vs  pgpdump of the file
#   search     find the last key (ringtool find)     vs  pgpdump of the file
#   update     find, read and rewrite the middle key with one more user id,
#              through an fsync'ed temporary file and a rename under the lock
#              (ringtool add-uid)                   vs  cp of the file + fsync
#
# The results are checked (number of keyblocks listed, offset found, the
# user id present after the update), so a fast wrong answer fails the run.
#
#   bash bench/keyring.sh                 # 200, 2000 and 20000 keys, best of 5
#   SIZES="200 2000" RUNS=3 bash bench/keyring.sh
set -euo pipefail
cd "$(dirname "$0")/.."
export RINGTOOL=${RINGTOOL:-build/tests/ringtool}
export SIZES=${SIZES:-"200 2000 20000"}
export RUNS=${RUNS:-5}
[[ -x "$RINGTOOL" ]] || { echo "keyring.sh: no program at $RINGTOOL (build first)" >&2; exit 1; }
exec /usr/bin/python3 - <<'PY'
import os, shutil, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.join("scripts", "fixtures"))
import pgplib as P

tool = os.path.abspath(os.environ["RINGTOOL"])
sizes = [int(s) for s in os.environ["SIZES"].split()]
runs = int(os.environ["RUNS"])
tmp = tempfile.mkdtemp(prefix="srlm-bench-ring-")
env = {"PATH": os.environ["PATH"], "HOME": tmp, "LC_ALL": "C"}


def best(fn, setup=None):
    t = None
    for _ in range(runs):
        if setup:
            setup()
        t0 = time.perf_counter()
        fn()
        d = time.perf_counter() - t0
        t = d if t is None else min(t, d)
    return t


def run(*argv, out=subprocess.PIPE):
    p = subprocess.run(argv, stdout=out, stderr=subprocess.PIPE, env=env)
    if p.returncode:
        sys.exit("failed: %s\n%s" % (argv, p.stderr.decode()))
    return p.stdout


def keyblocks(data):
    pkts = P.read_packets(data)
    starts = [p.offset for p in pkts if p.tag == 6] + [len(data)]
    return [data[a:b] for a, b in zip(starts, starts[1:])]


rows = []
try:
    for n in sizes:
        gen = os.path.join(tmp, "gen")
        subprocess.run([sys.executable, "scripts/fixtures/benchring.py", gen, "--keys", str(n),
                        "--certs", "0"], check=True, stdout=subprocess.DEVNULL)
        src = os.path.join(gen, "pubring-%d.pgp" % n)
        with open(src, "rb") as f:
            data = f.read()
        blocks = keyblocks(data)
        home = os.path.join(tmp, "home%d" % n)
        os.mkdir(home)
        ring = os.path.join(home, "pubring.srl")
        open(os.path.join(home, "secring.srl"), "wb").close()
        shutil.copyfile(src, ring)
        last = os.path.join(tmp, "last.pgp")
        middle = os.path.join(tmp, "middle.pgp")
        with open(last, "wb") as f:
            f.write(blocks[-1])
        with open(middle, "wb") as f:
            f.write(blocks[n // 2])
        base = [tool, "--homedir", home]

        out = run(*base, "list")
        assert out.count(b"\npub ") + out.startswith(b"pub ") == n, "listing incomplete"
        t_enum = best(lambda: run(*base, "list", out=subprocess.DEVNULL))
        t_dump = best(lambda: run("pgpdump", ring, out=subprocess.DEVNULL))

        out = run(*base, "find", last)
        assert out == b"found: %s %d\n" % (ring.encode(), len(data) - len(blocks[-1])), out
        t_find = best(lambda: run(*base, "find", last, out=subprocess.DEVNULL))

        def restore():
            shutil.copyfile(src, ring)

        t_upd = best(lambda: run(*base, "add-uid", middle, "Bench Added <added@bench.example>",
                                 out=subprocess.DEVNULL), restore)
        with open(ring, "rb") as f:
            assert b"Bench Added <added@bench.example>" in f.read()

        def copy_sync():
            dst = os.path.join(home, "copy")
            shutil.copyfile(src, dst)
            fd = os.open(dst, os.O_RDONLY)
            os.fsync(fd)
            os.close(fd)

        t_cp = best(copy_sync)
        rows.append((n, len(data), t_enum, t_dump, t_find, t_upd, t_cp))
        shutil.rmtree(gen)
finally:
    shutil.rmtree(tmp, ignore_errors=True)

print("| keys | size | enumerate | pgpdump | ratio | search (last key) | update (middle key) "
      "| cp + fsync | ratio |")
print("|---|---|---|---|---|---|---|---|---|")
for n, size, te, td, tf, tu, tc in rows:
    print("| %d | %.1f MiB | %.3f s | %.3f s | %.2f | %.3f s | %.3f s | %.3f s | %.1f |"
          % (n, size / 1048576, te, td, te / td, tf, tu, tc, tu / tc))
PY
