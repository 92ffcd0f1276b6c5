"""Imports under faults and contention: a run killed at any step of a
batch's rewrite, or at any moment of a bulk import, leaves a keyring that
reads whole, holding every key either whole or not at all (and the next
run completes it); runs importing overlapping sets of keys at the same time
store every key exactly once."""

import os
import random
import signal
import subprocess
import sys
import tempfile
import time

import keyringtest as K
import srlmtest

DATA = os.path.join(srlmtest.TEST_DATA, "import")
BENCHRING = os.path.join(srlmtest.SOURCE_DIR, "scripts", "fixtures", "benchring.py")


def block_bodies(octets):
    """The keyblocks of a keyring as tuples of (tag, body)."""
    return [tuple(K.bodies(b)) for b in K.keyblocks(octets)]


class ImportFaultTest(K.KeyringTestCase):

    def ring(self):
        return K.read(self.home_file("pubring.srl"))

    def check_whole(self, ring, blocks):
        """Every keyblock of the ring is one of blocks, whole, and none is
        there twice."""
        stored = block_bodies(ring)
        self.assertEqual(len(stored), len(set(stored)))
        self.assertTrue(set(stored) <= set(blocks))
        return stored

    def test_killed_at_each_step_of_a_batch(self):
        many = K.read(os.path.join(DATA, "many.pgp"))
        blocks = block_bodies(many)
        path = self.write_file("many.pgp", many)
        for step in range(1, 7):
            with self.subTest(step=step):
                self.write_file(self.home_file("pubring.srl"), b"")
                r = self.ringtool("--stop-at", step, "import", path, 10)
                self.assertEqual(r.rc, -signal.SIGKILL, r)
                # Up to the rename the keyring is the old one; after it,
                # the first batch of ten is stored, whole.
                want = [] if step < 5 else blocks[:10]
                self.assertEqual(block_bodies(self.ring()), want)
                r = self.ringtool("import", path, 10)
                self.check(r, rc=0, out=b"import: okay\n")
                self.assertEqual(block_bodies(self.ring()), blocks)

    def test_killed_at_random_moments_of_a_bulk_import(self):
        out = tempfile.mkdtemp(prefix="srlm-import-keys-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", out]))
        subprocess.run([sys.executable, BENCHRING, out, "--keys", "600", "--certs", "0"],
                       check=True, stdout=subprocess.DEVNULL)
        big = K.read(os.path.join(out, "pubring-600.pgp"))
        blocks = block_bodies(big)
        path = self.write_file("big.pgp", big)
        argv = [srlmtest.SRLM, "--batch", "--quiet", "--import", path]
        start = time.monotonic()
        self.check(self.run_srlm("--batch", "--quiet", "--import", path), rc=0)
        full = time.monotonic() - start
        seed = random.randrange(1 << 30)
        rnd = random.Random(seed)
        for round_ in range(8):
            with self.subTest(round=round_, seed=seed):
                self.write_file(self.home_file("pubring.srl"), b"")
                for f in ("trustdb.srl", "trustdb.srl-journal"):
                    if os.path.exists(self.home_file(f)):
                        os.unlink(self.home_file(f))
                proc = subprocess.Popen(argv, env=self.env(), cwd=self.tmp,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        start_new_session=True)
                time.sleep(rnd.uniform(0, full * 1.2))
                proc.kill()
                proc.wait()
                self.check_whole(self.ring(), blocks)
                # The next run completes what the killed one left.
                self.check(self.run_srlm("--batch", "--quiet", "--import", path), rc=0)
                self.assertEqual(block_bodies(self.ring()), blocks)

    def test_eight_imports_of_overlapping_sets_at_once(self):
        blocks = K.keyblocks(K.read(os.path.join(DATA, "many.pgp")))
        want = {tuple(K.bodies(b)) for b in blocks}
        files = []
        for i in range(8):
            chosen = [blocks[(i * 13 + j) % len(blocks)] for j in range(45)]
            files.append(self.write_blocks("set%d.pgp" % i, chosen))
        # Every key is in at least one set.
        self.assertEqual({tuple(K.bodies(b)) for f in files for b in K.keyblocks(K.read(f))}, want)
        procs = [subprocess.Popen([srlmtest.SRLM, "--batch", "--quiet", "--import", f],
                                  env=self.env(), cwd=self.tmp, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, start_new_session=True) for f in files]
        for p in procs:
            out, err = p.communicate(timeout=300)
            self.assertEqual(p.returncode, 0, err)
            # Each run reports what it found: imported or unchanged.
            self.assertIn(b"Total number processed: 45", err)
        stored = self.check_whole(self.ring(), want)
        self.assertEqual(set(stored), want)


if __name__ == "__main__":
    srlmtest.main()
