"""A signer missing from the keyrings is asked for at the keyserver named
with --keyserver (a real SKS started for the test, holding the key), and
the signature is checked again when the key came in; without --keyserver
the signature cannot be checked.

Until the program imports keys, the fetched key goes to the import's
stand-in, which says so; the check that follows still finds no key. When
the import is there, the signature is reported good (and the key is in the
keyring for the next run)."""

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

    def test_the_missing_signer_is_asked_for(self):
        msg = SIGNERS.onepass("olga", NOTE)
        r = self.verify(msg, "--keyserver", self.sks.addr)
        self.check_report(r, 2, [made("olga"),
                                 "srlm: requesting key %s from %s ..." % (SIGNERS.keyid("olga")[8:],
                                                                          self.sks.addr),
                                 "srlm: import_from_stream is not yet available",
                                 "srlm: Can't check signature: public key not found"],
                          ["[SARLO:] ERRSIG"])

    def test_without_a_keyserver_or_the_key(self):
        r = self.verify(SIGNERS.onepass("olga", NOTE))
        self.check_report(r, 2, [made("olga"), "srlm: Can't check signature: public key not found"],
                          ["[SARLO:] ERRSIG"])
        # A signer in the keyring: nothing is asked of the keyserver.
        r = self.verify(SIGNERS.onepass("frank", NOTE), "--keyserver", self.sks.addr)
        self.check_report(r, 0, *self.good("frank", "full"))


if __name__ == "__main__":
    srlmtest.main()
