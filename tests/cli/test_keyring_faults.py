"""Keyring changes under faults and contention: a run killed at any point
of a rewrite leaves the old or the new keyring complete under its name; a
full disk leaves the old keyring intact with the system's error; processes
changing the same keyring at once lose nothing, also when a keyblock moved
between the search and the change."""

import os
import random
import resource
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import keyringtest as K
import srlmtest

BENCHRING = os.path.join(srlmtest.SOURCE_DIR, "scripts", "fixtures", "benchring.py")
_bench_cache = {}


def bench_keys(n):
    """n distinct DSA + ElGamal keyblocks (deterministic), made once per run."""
    if n not in _bench_cache:
        out = tempfile.mkdtemp(prefix="srlm-bench-keys-")
        try:
            subprocess.run([sys.executable, BENCHRING, out, "--keys", str(n), "--certs", "0"],
                           check=True, stdout=subprocess.DEVNULL)
            _bench_cache[n] = K.keyblocks(K.read(os.path.join(out, "pubring-%d.pgp" % n)))
        finally:
            shutil.rmtree(out, ignore_errors=True)
    return _bench_cache[n]


def line_within(proc, seconds):
    r, _, _ = select.select([proc.stdout], [], [], seconds)
    return proc.stdout.readline() if r else None


class FaultTest(K.KeyringTestCase):

    def setUp(self):
        super().setUp()
        self.blocks = K.keyblocks(K.fixture("pubring.pgp"))

    def fill(self, blocks):
        path = self.home_file("pubring.srl")
        self.write_file(path, b"".join(blocks))
        return path

    # ---- a run killed while it rewrites the keyring ----

    def test_killed_at_each_step_of_a_rewrite(self):
        ring = self.fill(self.blocks)
        old = K.read(ring)
        carol = self.write_blocks("carol.pgp", [self.blocks[2]])
        new = b"".join(self.blocks[:2] + self.blocks[3:])
        # (step, keyring afterwards, backup afterwards, temporary file left)
        cases = [(1, old, None, True), (2, old, None, True), (3, old, None, True),
                 (4, old, old, True), (5, new, old, False), (6, new, old, False)]
        for step, ring_after, bak_after, tmp_left in cases:
            with self.subTest(step=step):
                self.write_file(ring, old)
                for stale in ("pubring.bak", "pubring.tmp"):
                    if os.path.exists(self.home_file(stale)):
                        os.unlink(self.home_file(stale))
                r = self.ringtool("--stop-at", step, "delete", carol)
                self.assertEqual(r.rc, -signal.SIGKILL, r)
                self.assertEqual(K.read(ring), ring_after)
                bak = self.home_file("pubring.bak")
                self.assertEqual(K.read(bak) if os.path.exists(bak) else None, bak_after)
                self.assertEqual(os.path.exists(self.home_file("pubring.tmp")), tmp_left)
                # The next run finishes the change.
                r = self.ringtool("delete", carol)
                want = b"find: eof\n" if ring_after == new else b"delete: okay\n"
                self.check(r, rc=0, out=want, err=[])
                self.assertEqual(K.read(ring), new)

    def test_killed_rewrite_leaves_a_complete_keyring(self):
        seed = int(os.environ.get("SRLM_TEST_SEED", "20261222"))
        print("seed", seed, file=sys.stderr)
        rng = random.Random(seed)
        keys = bench_keys(1500)
        old = b"".join(keys)
        target = self.write_blocks("target.pgp", [keys[700]])
        ring = self.home_file("pubring.srl")

        # The result of the change when it runs to its end.
        self.write_file(ring, old)
        t0 = time.monotonic()
        r = self.ringtool("add-uid", target, "Added <added@example.org>")
        duration = time.monotonic() - t0
        self.check(r, rc=0, out=b"update: okay\n", err=[])
        new = K.read(ring)
        self.assertNotEqual(new, old)

        outcomes = {"old": 0, "new": 0}
        tmp_left = 0
        trials = 120
        for _ in range(trials):
            self.write_file(ring, old)
            for stale in ("pubring.bak", "pubring.tmp"):
                if os.path.exists(self.home_file(stale)):
                    os.unlink(self.home_file(stale))
            proc = self.ringtool_popen("add-uid", target, "Added <added@example.org>")
            time.sleep(rng.uniform(0, duration * 1.2))
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            data = K.read(ring)
            self.assertIn(data, (old, new), "keyring neither old nor new after a kill")
            outcomes["old" if data == old else "new"] += 1
            tmp_left += os.path.exists(self.home_file("pubring.tmp"))
            if data == new:
                # The backup, when the change got that far, is the old file.
                self.assertEqual(K.read(self.home_file("pubring.bak")), old)
        print("outcomes", outcomes, "temporary files left", tmp_left, file=sys.stderr)
        # The kills fell inside the rewrite, not only before or after it.
        self.assertGreater(tmp_left, 0)
        # A later run is not hindered by what a killed one left behind.
        self.write_file(ring, old)
        r = self.ringtool("add-uid", target, "Added <added@example.org>")
        self.check(r, rc=0, out=b"update: okay\n", err=[])
        self.assertEqual(K.read(ring), new)
        self.assertFalse(os.path.exists(self.home_file("pubring.tmp")))

    # ---- a full disk ----

    def limited_size(self, nbytes):
        def preexec():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (nbytes, nbytes))
        return preexec

    def test_file_size_limit_leaves_the_old_keyring(self):
        keys = bench_keys(60)
        old = b"".join(keys[:50])
        ring = self.fill(keys[:50])
        extra = self.write_blocks("extra.pgp", keys[50:60])
        # The new file may not grow past the size of the old one.
        r = self.ringtool("insert", extra, preexec_fn=self.limited_size(len(old)))
        self.assertEqual(r.rc, 2, r)
        self.assertIn("ringtool: %s: write error: File too large" % self.home_file("pubring.tmp"),
                      r.err_lines)
        self.assertEqual(K.read(ring), old)
        self.assertFalse(os.path.exists(self.home_file("pubring.tmp")))
        # An update that would grow the keyring fails the same way.
        target = self.write_blocks("target.pgp", [keys[10]])
        r = self.ringtool("add-uid", target, "x" * 200,
                          preexec_fn=self.limited_size(len(old) + 100))
        self.assertEqual(r.rc, 2, r)
        self.assertEqual(K.read(ring), old)
        self.assertFalse(os.path.exists(self.home_file("pubring.tmp")))

    def test_full_file_system_leaves_the_old_keyring(self):
        if os.getuid() != 0:
            self.skipTest("mounting a small file system needs root")
        mnt = self.path("small")
        os.mkdir(mnt)
        rc = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", mnt],
                            stderr=subprocess.DEVNULL).returncode
        if rc:
            self.skipTest("cannot mount a tmpfs here")
        self.addCleanup(subprocess.run, ["umount", mnt])
        keys = bench_keys(200)
        home = os.path.join(mnt, "home")
        os.mkdir(home)
        # A keyring of about 110 KiB: a second copy of it does not fit in
        # what is left.
        ring = os.path.join(home, "pubring.srl")
        old = b"".join(keys[:120])
        with open(ring, "wb") as f:
            f.write(old)
        with open(os.path.join(home, "secring.srl"), "wb"):
            pass
        filler = os.path.join(mnt, "filler")
        st = os.statvfs(mnt)
        free = st.f_bavail * st.f_frsize
        with open(filler, "wb") as f:
            f.write(b"\0" * max(0, free - len(old) // 2))
        extra = self.write_blocks("extra.pgp", keys[120:121])
        argv = [K.RINGTOOL, "--homedir", home, "insert", extra]
        p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env())
        err = p.stderr.decode().splitlines()
        self.assertEqual(p.returncode, 2, (p.stdout, err))
        self.assertIn("ringtool: %s: write error: No space left on device"
                      % os.path.join(home, "pubring.tmp"), err)
        self.assertEqual(K.read(ring), old)
        self.assertFalse(os.path.exists(os.path.join(home, "pubring.tmp")))
        # With room again the same change succeeds.
        os.unlink(filler)
        p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env())
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, b"insert: okay\n", b""))
        self.assertEqual(K.read(ring), old + keys[120])

    # ---- concurrent runs ----

    def test_eight_processes_at_once_lose_nothing(self):
        keys = bench_keys(64)
        per = 8
        groups = [keys[i * per:(i + 1) * per] for i in range(8)]
        ring = self.fill(self.blocks)
        files = []
        for i, g in enumerate(groups):
            files.append((self.write_blocks("p%d.pgp" % i, g),
                          self.write_blocks("p%d-del.pgp" % i, g[:3])))
        failures = []

        def worker(i):
            ins, dele = files[i]
            # Insert eight keys one by one, give each a user id, delete three,
            # give the rest another user id (the deleted ones are not found).
            steps = [(("insert", ins), ["insert: okay"] * per),
                     (("add-uid", ins, "Worker %d" % i), ["update: okay"] * per),
                     (("delete", dele), ["delete: okay"] * 3),
                     (("add-uid", ins, "Again %d" % i),
                      ["find: eof"] * 3 + ["update: okay"] * (per - 3))]
            for args, want in steps:
                r = self.ringtool(*args)
                if (r.rc, self.lines(r), r.err) != (0, want, b""):
                    failures.append((i, args, r))

        threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])

        result = K.keyblocks(K.read(ring))
        ids = [K.keyid(b) for b in result]
        self.assertEqual(len(ids), len(set(ids)), "a keyblock is there twice")
        expected = {K.keyid(b): b for b in self.blocks}
        for i, g in enumerate(groups):
            for b in g[3:]:
                expected[K.keyid(b)] = b + K.user_id_packet("Worker %d" % i) + \
                    K.user_id_packet("Again %d" % i)
        got = {K.keyid(b): b for b in result}
        self.assertEqual(sorted(got), sorted(expected))
        for kid, b in expected.items():
            self.assertEqual([(p.tag, p.body) for p in K.pgplib.read_packets(got[kid])],
                             [(p.tag, p.body) for p in K.pgplib.read_packets(b)], kid)

    # ---- read-modify-write of one keyblock ----

    def uids_of(self, block):
        return [p.body for p in K.pgplib.read_packets(block) if p.tag == 13]

    def test_writers_of_one_keyblock_that_all_read_first(self):
        # Sixteen runs read the same keyblock, then all change it: the first
        # change wins, every later one finds the keyblock changed since its
        # read and writes nothing, and no run is told okay whose user id is
        # not in the keyring.
        alice, bob, carol, dave = self.blocks
        ring = self.fill(self.blocks)
        f = self.write_blocks("carol.pgp", [carol])
        procs = [self.paused("add-uid", f, "Writer %d" % i) for i in range(16)]
        for proc in procs:
            proc.stdin.write(b"\n")
            proc.stdin.flush()
        results = []
        for i, proc in enumerate(procs):
            out, err = proc.communicate(timeout=120)
            results.append((i, proc.returncode, out.decode().splitlines(), err))
        okay = [i for i, rc, out, err in results if out == ["update: okay"]]
        refused = [i for i, rc, out, err in results
                   if out == ["update: keyblock changed meanwhile"]]
        self.assertEqual(sorted(okay + refused), list(range(16)), results)
        self.assertEqual([(rc, err) for _, rc, _, err in results], [(0, b"")] * 16)
        self.assertEqual(len(okay), 1, results)
        got = K.keyblocks(K.read(ring))
        self.assertEqual(got, [alice, bob, carol + K.user_id_packet("Writer %d" % okay[0]), dave])

    def test_sixteen_writers_of_one_keyblock_lose_nothing(self):
        # All at once, each run re-reading and trying again when told the
        # keyblock changed, as import does: every user id arrives.
        alice, bob, carol, dave = self.blocks
        ring = self.fill(self.blocks)
        f = self.write_blocks("carol.pgp", [carol])
        procs = [self.ringtool_popen("--retry", "add-uid", f, "Writer %d" % i) for i in range(16)]
        results = []
        for proc in procs:
            out, err = proc.communicate(timeout=300)
            results.append((proc.returncode, out.decode().splitlines(), err))
        for rc, out, err in results:
            self.assertEqual((rc, err, out[-1]), (0, b"", "update: okay"), results)
            self.assertEqual(set(out[:-1]) - {"update: keyblock changed meanwhile"}, set())
        got = K.keyblocks(K.read(ring))
        self.assertEqual([got[0], got[1], got[3]], [alice, bob, dave])
        self.assertTrue(got[2].startswith(carol))
        self.assertEqual(sorted(self.uids_of(got[2])),
                         sorted(self.uids_of(carol) + [b"Writer %d" % i for i in range(16)]))
        print("refusals", sum(len(out) - 1 for _, out, _ in results), file=sys.stderr)

    def test_inserts_and_updates_of_one_keyblock_at_once(self):
        # Eight runs insert keys one by one while eight others add user ids
        # to one stored key: nothing of either is lost.
        keys = bench_keys(32)
        alice, bob, carol, dave = self.blocks
        ring = self.fill(self.blocks)
        f = self.write_blocks("carol.pgp", [carol])
        procs = []
        for i in range(8):
            procs.append(self.ringtool_popen(
                "insert", self.write_blocks("ins%d.pgp" % i, keys[4 * i:4 * i + 4])))
            procs.append(self.ringtool_popen("--retry", "add-uid", f, "Writer %d" % i))
        for i, proc in enumerate(procs):
            out, err = proc.communicate(timeout=300)
            lines = out.decode().splitlines()
            if i % 2 == 0:
                self.assertEqual((proc.returncode, lines, err), (0, ["insert: okay"] * 4, b""))
            else:
                self.assertEqual((proc.returncode, lines[-1], err), (0, "update: okay", b""))
        got = K.keyblocks(K.read(ring))
        self.assertEqual(sorted(got[:2] + got[3:]), sorted([alice, bob, dave] + keys))
        self.assertEqual(sorted(self.uids_of(got[2])),
                         sorted(self.uids_of(carol) + [b"Writer %d" % i for i in range(8)]))

    def paused(self, *args, at="change"):
        proc = self.ringtool_popen("--pause-at", at, *args)
        self.assertEqual(line_within(proc, 60), b"paused\n")
        return proc

    def resume(self, proc):
        proc.stdin.write(b"\n")
        proc.stdin.flush()
        out, err = proc.communicate(timeout=60)
        return proc.returncode, out.decode().splitlines(), err.decode().splitlines()

    def test_keyblock_moved_between_read_and_change(self):
        alice, bob, carol, dave = self.blocks
        cases = [
            # (what the paused run does, what runs meanwhile, expected keyring)
            (("add-uid", [carol], "Late"), ("delete", [alice]),
             [bob, carol + K.user_id_packet("Late"), dave]),
            (("delete", [dave]), ("add-uid", [bob], "Grown " * 40),
             [alice, bob + K.user_id_packet("Grown " * 40), carol]),
            (("update", [bob]), ("insert", [K.keyblocks(K.fixture("mallory.pub.pgp"))[0]]),
             [alice, bob, carol, dave, K.keyblocks(K.fixture("mallory.pub.pgp"))[0]]),
        ]
        for first, second, expected in cases:
            with self.subTest(first=first[0], second=second[0]):
                ring = self.fill(self.blocks)
                f1 = self.write_blocks("first.pgp", first[1])
                f2 = self.write_blocks("second.pgp", second[1])
                proc = self.paused(first[0], f1, *first[2:])
                r = self.ringtool(second[0], f2, *second[2:])
                self.assertEqual(r.rc, 0, r)
                rc, out, err = self.resume(proc)
                self.assertEqual((rc, out[-1:], err), (0, [out[-1]], []))
                self.assertTrue(out[-1].endswith(": okay"), out)
                got = K.keyblocks(K.read(ring))
                self.assertEqual([[(p.tag, p.body) for p in K.pgplib.read_packets(b)]
                                  for b in got],
                                 [[(p.tag, p.body) for p in K.pgplib.read_packets(b)]
                                  for b in expected])

    def test_keyblock_moved_between_search_and_read(self):
        alice, bob, carol, dave = self.blocks
        ring = self.fill(self.blocks)
        f1 = self.write_blocks("carol.pgp", [carol])
        proc = self.paused("add-uid", f1, "Late", at="read")
        r = self.ringtool("delete", self.write_blocks("alice.pgp", [alice]))
        self.assertEqual(r.out, b"delete: okay\n", r)
        rc, out, err = self.resume(proc)
        self.assertEqual((rc, out, err), (0, ["update: okay"], []))
        self.assertEqual(K.read(ring), bob + carol + K.user_id_packet("Late") + dave)

    def test_keyblock_gone_before_the_change(self):
        ring = self.fill(self.blocks)
        carol = self.write_blocks("carol.pgp", [self.blocks[2]])
        proc = self.paused("add-uid", carol, "Late")
        r = self.ringtool("delete", carol)
        self.assertEqual(r.out, b"delete: okay\n", r)
        rc, out, err = self.resume(proc)
        self.assertEqual((rc, out, err), (0, ["update: eof"], []))
        self.assertEqual(K.read(ring), b"".join(self.blocks[:2] + self.blocks[3:]))

    def test_lock_once_keeps_the_lock_until_the_end(self):
        self.fill(self.blocks[:1])
        two = self.write_blocks("two.pgp", self.blocks[1:3])
        holder = self.ringtool_popen("--lock-once", "--pause-at", "change", "insert", two)
        self.assertEqual(line_within(holder, 60), b"paused\n")
        holder.stdin.write(b"\n")
        holder.stdin.flush()
        self.assertEqual(line_within(holder, 60), b"insert: okay\n")
        self.assertEqual(line_within(holder, 60), b"paused\n")
        # Between its two changes the first run still holds the lock.
        other = self.ringtool_popen("insert", self.write_blocks("d.pgp", self.blocks[3:]))
        self.assertIsNone(line_within(other, 1.5))
        holder.stdin.write(b"\n")
        holder.stdin.flush()
        self.assertEqual(line_within(holder, 60), b"insert: okay\n")
        self.assertEqual(holder.wait(60), 0)
        self.assertEqual(line_within(other, 60), b"insert: okay\n")
        self.assertEqual(other.wait(60), 0)
        self.assertEqual(K.read(self.home_file("pubring.srl")), b"".join(self.blocks))

    def test_without_lock_once_the_lock_is_given_back(self):
        self.fill(self.blocks[:1])
        two = self.write_blocks("two.pgp", self.blocks[1:3])
        holder = self.ringtool_popen("--pause-at", "change", "insert", two)
        self.assertEqual(line_within(holder, 60), b"paused\n")
        holder.stdin.write(b"\n")
        holder.stdin.flush()
        self.assertEqual(line_within(holder, 60), b"insert: okay\n")
        self.assertEqual(line_within(holder, 60), b"paused\n")
        r = self.ringtool("insert", self.write_blocks("d.pgp", self.blocks[3:]))
        self.assertEqual(r.out, b"insert: okay\n", r)
        holder.stdin.write(b"\n")
        holder.stdin.flush()
        self.assertEqual(line_within(holder, 60), b"insert: okay\n")
        self.assertEqual(holder.wait(60), 0)
        self.assertEqual(sorted(K.keyblocks(K.read(self.home_file("pubring.srl")))),
                         sorted(self.blocks))


if __name__ == "__main__":
    srlmtest.main()
