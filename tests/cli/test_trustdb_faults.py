"""The trust database under faults, contention and damage: a run killed at
any physical write of an update, or whose write fails as on a full disk
(planted by tests/tools/trusttool.cpp) or past its file-size limit, leaves
a database that opens with every chain whole, and the next run ends with
the records an undisturbed run makes; runs updating one database at once
lose no key and share no LID; a damaged file gives the system's error and
exit code 2, never a hang or a crash."""

import os
import random
import resource
import shutil
import signal
import subprocess
import sys
import tempfile

import keyringtest as K
import srlmtest
import trustdbreader as T

TRUSTTOOL = os.path.join(K.BUILD_DIR, "tests", "trusttool")
BENCHRING = os.path.join(srlmtest.SOURCE_DIR, "scripts", "fixtures", "benchring.py")
_rings = {}


def bench_ring(n):
    """A ring of n keys with n certifications among them (made once)."""
    if n not in _rings:
        out = tempfile.mkdtemp(prefix="srlm-trust-ring-")
        try:
            subprocess.run([sys.executable, BENCHRING, out, "--keys", str(n), "--certs", str(n)],
                           check=True, stdout=subprocess.DEVNULL)
            _rings[n] = K.read(os.path.join(out, "certring-%d.pgp" % n))
        finally:
            shutil.rmtree(out, ignore_errors=True)
    return _rings[n]


class TrustFaultTest(srlmtest.TestCase):

    def setUp(self):
        super().setUp()
        self.db = os.path.join(self.sarlohome, "trustdb.srl")
        self.ring = os.path.join(self.sarlohome, "pubring.srl")

    def trusttool(self, *args, preexec_fn=None):
        argv = [TRUSTTOOL] + [str(a) for a in args]
        p = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, env=self.env(), cwd=self.tmp, timeout=300,
                           preexec_fn=preexec_fn)
        return srlmtest.Result(argv[1:], p.returncode, p.stdout, p.stderr)

    def writes_of(self, *words):
        r = self.trusttool("--count", "--", "--batch", *words)
        self.assertEqual(r.rc, 0, r)
        return int(r.err_lines[-1].split()[-1])

    def assert_intact(self):
        """The database opens (a listing reads it whole) and its chains are whole."""
        r = self.run_srlm("--batch", "--list-trustdb")
        self.assertEqual(r.rc, 0, r)
        self.assertFalse(os.path.exists(self.db + "-journal") and
                         os.path.getsize(self.db + "-journal"), "journal left hot")
        db = T.TrustDB.read(self.db)
        self.assertEqual(len(db.data) % 40, 0)
        db.chains_whole()
        return db

    def scenario(self):
        """Two steps: every key of the ring inserted, then one key's
        keyblock changed (a user id gone) and checked by name, which
        rewrites records in place."""
        blocks = K.keyblocks(K.fixture("pubring.pgp"))
        pkts = K.packets(blocks[1])
        uid_at = [i for i, (tag, _) in enumerate(pkts) if tag == 13][1]
        end = next(i for i in range(uid_at + 1, len(pkts)) if pkts[i][0] != 2)
        bob_short = b"".join(raw for _, raw in pkts[:uid_at] + pkts[end:])
        full = b"".join(blocks)
        short = blocks[0] + bob_short + b"".join(blocks[2:])
        return [(full, ["--update-trustdb"]), (short, ["--check-trustdb", "Bob"])]

    def undisturbed(self):
        srlmtest.write_new_trustdb(self.db)
        results = []
        for ring, words in self.scenario():
            self.write_file(self.ring, ring)
            writes = self.writes_of(*words)
            results.append((writes, self.read_file(self.db)))
        return results

    def check_faults(self, option, want_rc):
        steps = self.undisturbed()
        before = srlmtest.new_trustdb_record()
        for (ring, words), (writes, after) in zip(self.scenario(), steps):
            self.assertGreater(writes, 4)
            for n in range(1, writes + 1):
                with self.subTest(words=words, write=n):
                    with open(self.db, "wb") as f:
                        f.write(before)
                    if os.path.exists(self.db + "-journal"):
                        os.unlink(self.db + "-journal")
                    self.write_file(self.ring, ring)
                    r = self.trusttool(option, n, "--", "--batch", *words)
                    self.assertEqual(r.rc, want_rc, r)
                    self.assert_intact()
                    # The next run finishes the work as if nothing happened.
                    r = self.run_srlm("--batch", *words)
                    self.assertEqual(r.rc, 0, r)
                    self.assertEqual(self.read_file(self.db), after)
            before = after

    def test_killed_at_each_write(self):
        self.check_faults("--kill-at", -signal.SIGKILL)

    def test_disk_full_at_each_write(self):
        self.check_faults("--enospc-at", 2)

    def test_file_size_limit(self):
        # Writes past the limit fail (SIGXFSZ ignored, as a shell may);
        # the journal restores the file in place.
        self.install_and_update()
        before = self.read_file(self.db)
        self.write_file(self.ring, K.fixture("pubring.pgp") + K.fixture("mallory.pub.pgp"))
        limit = len(before)

        def limited():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        r = self.trusttool("--", "--batch", "--update-trustdb", preexec_fn=limited)
        self.assertEqual(r.rc, 2, r)
        self.assertIn("srlm: trustdb: sync failed: file write error", r.err_lines, r)
        self.assertEqual(self.read_file(self.db), before)
        self.assert_intact()
        r = self.run_srlm("--batch", "--update-trustdb")
        self.assertEqual(r.rc, 0, r)
        db = self.assert_intact()
        self.assertIsNotNone(db.dir_of_fingerprint("99A478AC3E33C92987E7DD7FC6457827CA3DCD56"))

    def install_and_update(self):
        self.write_file(self.ring, K.fixture("pubring.pgp"))
        r = self.run_srlm("--batch", "--update-trustdb")
        self.assertEqual(r.rc, 0, r)

    # ---- runs at once ----

    def test_concurrent_updates_share_one_database(self):
        blocks = K.keyblocks(bench_ring(48))
        for nproc in (2, 8):
            with self.subTest(processes=nproc):
                srlmtest.write_new_trustdb(self.db)
                rings = []
                for i in range(nproc):
                    # Each run has its own keys, plus one key all share.
                    mine = [b for j, b in enumerate(blocks[1:]) if j % nproc == i]
                    rings.append(self.write_file("ring-%d.pgp" % i, blocks[0] + b"".join(mine)))
                procs = [subprocess.Popen(
                    [srlmtest.SRLM, "--batch", "--no-default-keyring", "--keyring", ring,
                     "--update-trustdb"], env=self.env(), cwd=self.tmp, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE) for ring in rings]
                for p in procs:
                    out, err = p.communicate(timeout=600)
                    # A run that takes over the shadow directory of a key
                    # another run recorded cannot re-check the certifications
                    # on keys only that other run's ring holds; nothing else
                    # may go wrong.
                    lines = err.decode().splitlines()
                    odd = [l for l in lines if "can't get keyblock: public key not found" not in l
                           and "keys processed" not in l and "keys inserted" not in l
                           and "keys updated" not in l]
                    self.assertEqual(odd, [], err)
                    self.assertIn(p.returncode, (0, 2), err)
                db = self.assert_intact()
                fprs = [db.records[d["keys"]]["fpr"] for d in db.of_type("dir")]
                self.assertEqual(len(fprs), len(set(fprs)))
                self.assertEqual(sorted(fprs), sorted(K.fingerprint(b).hex().upper()
                                                      for b in blocks))

    # ---- damaged files ----

    def damaged(self):
        """(name, octets) of damaged copies of a database of the fixture ring."""
        self.install_and_update()
        good = bytearray(self.read_file(self.db))
        db = T.TrustDB.read(self.db)
        alice = db.dir_of_fingerprint("DD013A093B40E429621FBF6F1FE21B92D7EE7BD6")
        uid = db.records[alice]["uids"]
        n = len(good) // 40

        def with_u32(at, value):
            d = bytearray(good)
            d[at:at + 4] = value.to_bytes(4, "big")
            return bytes(d)

        rng = random.Random(1740)
        print("random damage seed 1740", file=sys.stderr)
        noise = bytearray(good)
        for _ in range(200):
            noise[rng.randrange(40, len(noise))] = rng.randrange(256)
        return [
            ("uid chain cycle", with_u32(uid * 40 + 6, uid)),
            ("key link past the end", with_u32(alice * 40 + 6, n + 5)),
            ("uid chain into a hash table", with_u32(alice * 40 + 10, 3)),
            ("free list head is live", with_u32(28, alice)),
            ("hash list cycle", self.hash_list_cycle(good, db)),
            ("truncated last record", bytes(good[:-7])),
            ("random octets", bytes(rng.randrange(256) for _ in range(4000))),
            ("random damage", bytes(noise)),
        ]

    def hash_list_cycle(self, good, db):
        d = bytearray(good)
        # A key-table slot naming a hash list whose next is itself.
        spare = len(d) // 40
        d += bytes([11, 0]) + spare.to_bytes(4, "big") + bytes(34)
        table = db.records[0]["keyhash"]
        for b in range(256):
            rec, slot = table + b // 9, b % 9
            off = rec * 40 + 2 + 4 * slot
            if not int.from_bytes(d[off:off + 4], "big"):
                d[off:off + 4] = spare.to_bytes(4, "big")
        return bytes(d)

    def test_damaged_files_give_the_systems_error(self):
        # The commands, and for each damage the ones that must meet it (the
        # dump and the export read records in order and follow no links).
        commands = {
            "check": ["--check-trustdb"],
            "update": ["--update-trustdb"],
            "list": ["--list-trustdb"],
            "export": ["--export-ownertrust"],
            "colons": ["--with-colons", "--list-keys"],
            "insert": ["--check-trustdb", "Mallory", "--keyring",
                       os.path.join(K.KEYS, "mallory.pub.pgp")],
        }
        everything = set(commands)
        must_fail = {
            "uid chain cycle": {"check", "update", "colons"},
            "key link past the end": {"check", "update"},
            "uid chain into a hash table": {"check", "update", "colons"},
            "free list head is live": {"insert"},
            "hash list cycle": {"insert"},
            "truncated last record": everything,
            "random octets": everything,
            "random damage": set(),
        }
        for name, data in self.damaged():
            for cmd, words in commands.items():
                with self.subTest(damage=name, command=cmd):
                    self.write_file(self.db, data, 0o600)
                    r = self.run_srlm("--batch", *words, timeout=60)
                    self.assertIn(r.rc, (2,) if cmd in must_fail[name] else (0, 2), r)
                    self.assertNotIn(b"Ohhhh jeeee", r.err, r)
                    self.assertNotIn(b"Sanitizer", r.err, r)
                    self.assertNotIn(b"runtime error", r.err, r)
                    if r.rc:
                        self.assertNotEqual(r.err_lines, [], r)


if __name__ == "__main__":
    srlmtest.main()
