"""A signer missing from the keyrings is fetched from the keyserver named
with --keyserver (a real SKS started for the test, holding the key),
imported, and the signature checked again and reported good; the key then
stays in the keyring. Without --keyserver the signature cannot be checked,
and for a signer in the keyring nothing is asked of the keyserver."""

import os

import hkptest
import srlmtest
from msgbuild import P
from verifytest import OWN_NOTE, SIGNERS, VerifyCase, made

NOTE = b"Olga here.\n"


class KeyserverTest(VerifyCase):
    def setUp(self):
        super().setUp()
        self.sks = hkptest.SksServer(self.path("sks")).start()
        self.addCleanup(self.sks.stop)
        olga = self.read_file(os.path.join(srlmtest.TEST_DATA, "verify", "outsider.pub.pgp"))
        status, body = self.sks.add(P.armor(olga))
        self.assertEqual(status, 200, body)

    def test_the_missing_signer_is_fetched(self):
        msg = SIGNERS.onepass("olga", NOTE)
        r = self.verify(msg, "--keyserver", self.sks.addr)
        err, status = self.good("olga", "undefined")
        self.assertEqual(r.rc, 0, r)
        lines = r.err_lines
        self.assertEqual(lines[:3], [OWN_NOTE, made("olga"), "srlm: requesting key %s from %s ..."
                                     % (SIGNERS.keyid("olga")[8:], self.sks.addr)], r)
        # The import reports the key, then the check is made again.
        self.assertTrue(any("public key imported" in l for l in lines[3:-3]), r)
        self.assertEqual(lines[-3:], err[1:], r)
        self.assertEqual(r.status, status, r)
        # The key is in the keyring now: no keyserver needed.
        r = self.verify(msg)
        self.check_report(r, 0, err, status)

    def test_without_a_keyserver_or_the_key(self):
        r = self.verify(SIGNERS.onepass("olga", NOTE))
        self.check_report(r, 2, [made("olga"), "srlm: Can't check signature: public key not found"],
                          ["[SARLO:] ERRSIG"])
        # A signer in the keyring: nothing is asked of the keyserver.
        r = self.verify(SIGNERS.onepass("frank", NOTE), "--keyserver", self.sks.addr)
        self.check_report(r, 0, *self.good("frank", "full"))


if __name__ == "__main__":
    srlmtest.main()
