"""Encrypted messages given with no command are decrypted and what they
hold is processed in the same run: the signed message inside is verified,
the literal data written. Messages of the decryption fixtures and of the
shared set, with the recipient's key unprotected (batch mode) or asked for
on a pseudo-terminal (passphrase messages, Judy's protected key)."""

import hashlib
import os

import ptyrun
import srlmtest

DATA = srlmtest.TEST_DATA
SHARED = os.path.join(DATA, "shared")
DEC = os.path.join(DATA, "decrypt")
IVAN_NOTE = "srlm: NOTE: secret key D46EFDD2 is NOT protected."
NOT_PROTECTED = "srlm: WARNING: message was not integrity protected"


class DecryptVerifyTest(srlmtest.TestCase):
    def use(self, secring):
        self.write_file(os.path.join(self.sarlohome, "secring.srl"), self.read_file(secring), 0o600)
        self.write_file(os.path.join(self.sarlohome, "pubring.srl"),
                        self.read_file(os.path.join(SHARED, "keys", "pubring.pgp")))

    def test_signed_and_encrypted_in_one_run(self):
        self.use(os.path.join(DEC, "ivan.pgp"))
        rfd, wfd = os.pipe()
        r = self.run_srlm("--batch", "--status-fd", wfd, os.path.join(DEC, "pk-ivan-signed.pgp"),
                          pass_fds=(wfd,))
        os.close(wfd)
        status = os.fdopen(rfd, "rb").read().decode().splitlines()
        self.check(r, rc=0, err=[
            IVAN_NOTE,
            "srlm: NOTE: cipher algorithm 3 not found in preferences",
            "srlm: Signature made Tue Mar  2 10:00:00 2004 UTC using DSA key ID D46EFDD2",
            'srlm: Good signature from "Ivan Example <ivan@example.net>"'])
        self.assertEqual(status, [
            "[SARLO:] GOODSIG 389F5391D46EFDD2 Ivan Example <ivan@example.net>",
            "[SARLO:] VALIDSIG A3902513DD886E35D7739046389F5391D46EFDD2",
            "[SARLO:] TRUST_ULTIMATE"])
        self.assertEqual(self.read_file("note.txt"),
                         self.read_file(os.path.join(SHARED, "data", "note.txt")))

    def on_tty(self, path, passphrase):
        t = ptyrun.PtyRun(self, [srlmtest.SRLM, "--no-greeting", path], env=self.env())
        t.answer(b"Enter passphrase: ", passphrase)
        rc, out, err = t.finish()
        return srlmtest.Result([path], rc, out, err)

    def test_the_shared_messages_on_a_terminal(self):
        cases = [
            ("enc-sk-s2k3-sha1-3des.pgp", os.path.join(DEC, "ivan.pgp"), b"open sesame",
             "sesame.txt", "431bdbfe766f4ea64b127ad3541e900c5efb0f58b2ef9f402e1532ac8be1985f"),
            ("enc-pk-cast5-judy.pgp", os.path.join(SHARED, "keys", "secring.pgp"), b"judy secret",
             "for-judy.txt", "8134eade6d76ef6fa31483f2b56e607b34bda3f22694cb03b14e23a7d369f59e"),
        ]
        for name, ring, passphrase, out, sha in cases:
            with self.subTest(name):
                self.use(ring)
                r = self.on_tty(os.path.join(SHARED, "messages", name), passphrase)
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(r.err_lines[-1], NOT_PROTECTED, r)
                self.assertEqual(hashlib.sha256(self.read_file(out)).hexdigest(), sha)
                os.unlink(self.path(out))

    def test_a_wrong_passphrase_writes_nothing(self):
        self.use(os.path.join(DEC, "ivan.pgp"))
        r = self.on_tty(os.path.join(SHARED, "messages", "enc-sk-s2k3-sha1-3des.pgp"), b"wrong")
        self.assertEqual(r.rc, 2, r)
        self.assertIn("srlm: decryption failed: bad key", r.err_lines, r)
        self.assertFalse(os.path.exists(self.path("sesame.txt")))


if __name__ == "__main__":
    srlmtest.main()
