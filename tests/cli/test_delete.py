"""--delete-key and --delete-secret-key: exactly the named keyblock leaves
the keyring, the refusals and questions (on a real pseudo-terminal: yes, no,
end of input), batch mode, names that pick several keys, gdbm keyrings,
the trust database afterwards, and deletions killed or run at the same
time."""

import os
import random
import signal
import subprocess
import time

import keyringtest as K
import srlmtest

DATA = os.path.join(srlmtest.TEST_DATA, "import")
KEYS = os.path.join(srlmtest.TEST_DATA, "keys")


def data(name):
    return K.read(os.path.join(DATA, name))


class DeleteTest(K.KeyringTestCase):

    def setUp(self):
        super().setUp()
        self.ring_path = self.home_file("pubring.srl")
        self.blocks = [data("ursula.pgp"), data("victor.pgp"), data("zack.pgp")]
        self.write_file(self.ring_path, b"".join(self.blocks))

    def ring_blocks(self):
        return K.keyblocks(K.read(self.ring_path))

    def test_batch_rules(self):
        # (words, exit code, diagnostics, keyblocks left)
        u, v, z = self.blocks
        cases = [
            (["--delete-key", "Zack"], 2, ['srlm: can\'t do that in batchmode without "--yes"'],
             [u, v, z]),
            (["--yes", "--delete-key", "Zack"], 0, [], [u, v]),
            (["--yes", "--delete-key", "nobody"], 2,
             ["srlm: nobody: user not found", "srlm: nobody: delete key failed: public key not found"],
             [u, v, z]),
            # Two keys answer "Import": none is taken.
            (["--yes", "--delete-key", "Import"], 2,
             ["srlm: Import: 3 keys match this name - give the key ID or fingerprint"], [u, v, z]),
            (["--yes", "--delete-key", "0x" + K.keyid(v)], 0, [], [u, z]),
        ]
        for words, rc, err, left in cases:
            with self.subTest(words=words):
                self.write_file(self.ring_path, b"".join(self.blocks))
                r = self.run_srlm("--batch", *words)
                self.check(r, rc=rc, out=b"", err=err)
                self.assertEqual(self.ring_blocks(), left)

    def test_secret_keys(self):
        ring = K.read(os.path.join(KEYS, "pubring.pgp"))
        sec = K.read(os.path.join(KEYS, "secring.pgp"))
        self.write_file(self.ring_path, ring)
        self.write_file(self.home_file("secring.srl"), sec, mode=0o600)
        self.check(self.run_srlm("--batch", "--update-trustdb"), rc=0)
        note = "srlm: NOTE: secret key D7EE7BD6 is NOT protected."
        r = self.run_srlm("--batch", "--yes", "--delete-key", "Alice")
        self.check(r, rc=2, out=b"", err=[note, "srlm: there is a secret key for this public key!",
                                          'srlm: use option "--delete-secret-key" to delete it first.'])
        r = self.run_srlm("--batch", "--yes", "--delete-secret-key", "Alice")
        self.check(r, rc=2, out=b"", err=[note, "srlm: can't do that in batchmode"])
        self.assertEqual(K.read(self.ring_path), ring)
        self.assertEqual(K.read(self.home_file("secring.srl")), sec)

    def tty(self, words, answers):
        return self.run_srlm_on_tty(*words, tty_input=answers)

    def test_questions_on_the_terminal(self):
        u, v, z = self.blocks
        line = "pub  1024D/12DA078D 2006-01-05   Zack Import <zack@import.example>\n\n"
        ask = "Delete this key from the keyring? "
        # (answers typed, what the terminal shows after the key line, keys left)
        cases = [
            (b"no\n", ask, [u, v, z]),
            (b"\x04", ask, [u, v, z]),  # end of input (Control-D)
            (b"y\n", ask, [u, v]),
            (b"?\nyes\n", ask, [u, v]),
        ]
        for answers, shown, left in cases:
            with self.subTest(answers=answers):
                self.write_file(self.ring_path, b"".join(self.blocks))
                r = self.tty(["--delete-key", "Zack"], answers)
                self.assertEqual(r.rc, 0, r)
                self.assertIn(line, r.tty.decode())
                self.assertIn(shown, r.tty.decode())
                self.assertEqual(self.ring_blocks(), left)

    def test_secret_key_asks_twice(self):
        sec = K.read(os.path.join(KEYS, "secring.pgp"))
        secblocks = K.keyblocks(sec)
        second = "This is a secret key! - really delete? "
        # (answers, second question asked, secret keyblocks left)
        cases = [(b"n\n", False, secblocks), (b"y\nn\n", True, secblocks),
                 (b"y\ny\n", True, secblocks[1:])]
        for answers, asked, left in cases:
            with self.subTest(answers=answers):
                self.write_file(self.home_file("secring.srl"), sec, mode=0o600)
                r = self.tty(["--delete-secret-key", "Alice"], answers)
                self.assertEqual(r.rc, 0, r)
                self.assertIn("sec  1024D/D7EE7BD6 2005-01-10   Alice Example <alice@example.org>",
                              r.tty.decode())
                self.assertEqual(second in r.tty.decode(), asked, r.tty)
                self.assertEqual(K.keyblocks(K.read(self.home_file("secring.srl"))), left)
                self.assertEqual(srlmtest.mode_of(self.home_file("secring.srl")), 0o600)

    def test_the_old_secret_keyring_is_overwritten_once_nothing_names_it(self):
        sec = K.read(os.path.join(KEYS, "secring.pgp"))
        self.write_file(self.home_file("secring.srl"), sec, mode=0o600)
        with open(self.home_file("secring.srl"), "rb") as old:
            r = self.tty(["--delete-secret-key", "Alice"], b"y\ny\n")
            self.assertEqual(r.rc, 0, r)
            self.assertEqual(K.keyblocks(K.read(self.home_file("secring.srl"))),
                             K.keyblocks(sec)[1:])
            # What the old file held is gone from its blocks.
            old.seek(0)
            self.assertEqual(old.read(), bytes(len(sec)))
        # A secret keyring with a second name is left to that name.
        self.write_file(self.home_file("secring.srl"), sec, mode=0o600)
        os.link(self.home_file("secring.srl"), self.path("second-name"))
        r = self.tty(["--delete-secret-key", "Alice"], b"y\ny\n")
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(K.read(self.path("second-name")), sec)

    def test_keys_of_an_unknown_algorithm_made_in_the_same_second(self):
        # Two EdDSA keys with the same creation time: the one named by its
        # fingerprint goes, the other stays.
        def eddsa(seed):
            point = b"\x40" + bytes([seed]) * 32
            oid = K.pgplib.ED25519_OID
            body = bytes([4]) + (1136073600).to_bytes(4, "big") + bytes([22, len(oid)]) + oid + \
                (263).to_bytes(2, "big") + point
            return K.pgplib.old_packet(6, body) + K.user_id_packet("Edward %d" % seed), body
        a, _ = eddsa(1)
        b, b_body = eddsa(2)
        z = self.blocks[2]
        self.write_file(self.ring_path, a + b + z)
        fpr = K.pgplib.fingerprint_of_body(b_body).hex().upper()
        r = self.run_srlm("--batch", "--yes", "--delete-key", fpr)
        self.check(r, rc=0, out=b"", err=[])
        self.assertEqual(self.ring_blocks(), [a, z])

    def test_gdbm_keyring(self):
        db = self.path("keys.gdbm")
        src = self.write_file("src.pgp", b"".join(self.blocks))
        r = self.ringtool("--no-default", "--keyring", "sarlo-gdbm:" + db, "insert", src)
        self.assertEqual(r.rc, 0, r)
        words = ["--batch", "--no-default-keyring", "--keyring", "sarlo-gdbm:" + db]
        r = self.run_srlm(*words, "--yes", "--delete-key", "Zack")
        self.check(r, rc=0, out=b"", err=[])
        # Gone by name, by key id and from a listing of the database.
        r = self.run_srlm(*words, "--list-keys", "Zack")
        self.assertEqual(r.rc, 2, r)
        r = self.run_srlm(*words, "--list-keys", "0x" + K.keyid(self.blocks[2]))
        self.assertEqual(r.rc, 2, r)
        r = self.run_srlm(*words, "--list-keys")
        self.assertEqual(r.out.count(b"\npub "), 2, r)
        self.assertNotIn(b"Zack", r.out)

    def test_the_trust_database_forgets_a_deleted_key(self):
        self.write_file(self.ring_path, b"")
        for b in self.blocks:
            self.check(self.run_srlm("--batch", "--quiet", "--import", self.write_file("k", b)), rc=0)
        r = self.run_srlm("--batch", "--yes", "--delete-key", "Victor")
        self.check(r, rc=0, err=[])
        r = self.run_srlm("--batch", "--check-trustdb")
        self.check(r, rc=0, err=["srlm: 2 keys processed"])
        # The key comes back under its old number.
        self.check(self.run_srlm("--batch", "--quiet", "--import",
                                 self.write_file("v", self.blocks[1])), rc=0)
        r = self.run_srlm("--batch", "--check-trustdb")
        self.check(r, rc=0, err=["srlm: 3 keys processed"])

    def test_eight_deletes_at_once_lose_no_other_key(self):
        many = K.keyblocks(data("many.pgp"))
        self.write_file(self.ring_path, b"".join(many))
        victims = many[::15][:8]
        procs = [subprocess.Popen([srlmtest.SRLM, "--batch", "--yes", "--delete-key",
                                   "0x" + K.keyid(b)], env=self.env(), cwd=self.tmp,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  start_new_session=True) for b in victims]
        for p in procs:
            out, err = p.communicate(timeout=300)
            self.assertEqual(p.returncode, 0, err)
        self.assertEqual(self.ring_blocks(), [b for b in many if b not in victims])

    def test_killed_while_deleting(self):
        many = K.keyblocks(data("many.pgp"))
        old = b"".join(many)
        victim = many[60]
        new = b"".join(b for b in many if b != victim)
        argv = [srlmtest.SRLM, "--batch", "--yes", "--delete-key", "0x" + K.keyid(victim)]
        seed = random.randrange(1 << 30)
        rnd = random.Random(seed)
        seen = set()
        for round_ in range(10):
            with self.subTest(round=round_, seed=seed):
                self.write_file(self.ring_path, old)
                p = subprocess.Popen(argv, env=self.env(), cwd=self.tmp, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
                time.sleep(rnd.uniform(0, 0.05))
                p.kill()
                p.wait()
                ring = K.read(self.ring_path)
                self.assertIn(ring, (old, new))
                seen.add(ring == new)


if __name__ == "__main__":
    srlmtest.main()
