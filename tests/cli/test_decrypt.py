"""Decryption in --list-packets: with the recipient's secret key in the
home directory the session key is recovered and the encrypted packet's
contents are listed; passphrases are asked for on a real pseudo-terminal
(never on the data streams); every crafted message of tests/data/decrypt
gives its error without a crash, a hang or a question nobody can answer.
The messages were made with Python's cryptography and pgpy
(scripts/fixtures/make_decrypt.py) and by the independent implementations
of the shared fixture set."""

import os
import re

import ptyrun
import srlmtest

DATA = srlmtest.TEST_DATA
DEC = os.path.join(DATA, "decrypt")
SHARED = os.path.join(DATA, "shared")
PUBRING = os.path.join(SHARED, "keys", "pubring.pgp")

with open(os.path.join(DEC, "data", "note.txt"), "rb") as _f:
    NOTE_LEN = len(_f.read())

NOT_PROTECTED = "srlm: WARNING: message was not integrity protected"


def note(algo):
    """The preference note for Ivan's and Judy's keys, whose self-signatures
    ask for AES only; 3DES is never noted."""
    return [] if algo == 2 else ["srlm: NOTE: cipher algorithm %d not found in preferences" % algo]


def question(uid, keyid, created, main):
    """What the terminal shows when a secret key's passphrase is asked for
    (as the test reads it: the terminal's CR LF as LF)."""
    return (b'\nYou need a passphrase to unlock the secret key for\nuser: "%s"\n'
            b"1024-bit ELG-E key, ID %s, created %s (main key ID %s)\n\nEnter passphrase: "
            % (uid, keyid, created, main))


JUDY_QUESTION = question(b"Judy Example <judy@example.net>", b"4477BF9E", b"2004-01-11", b"88E894C8")
IVAN_QUESTION = question(b"Ivan Example <ivan@example.net>", b"97DDC2C7", b"2004-01-10", b"D46EFDD2")
ERASE = b"\r" + b" " * 18 + b"\r"  # the answered prompt is wiped from the terminal


def heads(out):
    """The first line of every listed packet, and the literal data fields."""
    lines = out.decode("latin-1").splitlines()
    return [line for line in lines if line.startswith(":") or line.startswith("\tmode ")]


def literal_head(name):
    return ['\tmode b, created 1078099200, name="%s",' % name]


IVAN_NOT_PROTECTED = "srlm: NOTE: secret key D46EFDD2 is NOT protected."


class DecryptTest(srlmtest.TestCase):

    def setUp(self):
        super().setUp()
        self.key_notes = []

    def use_keys(self, secring, pubring=PUBRING):
        """The home directory's keyrings: a secret keyring file of the
        fixtures (or several, concatenated) and the shared public ring.
        Every run then notes first that Ivan's primary key is not protected
        (pgpy protected it in its keys; Judy's file holds only hers)."""
        names = secring if isinstance(secring, (list, tuple)) else [secring]
        self.key_notes = [] if any(os.path.basename(n).startswith(("pgpy-", "judy.sec"))
                                   for n in names) else [IVAN_NOT_PROTECTED]
        data = b"".join(self.read_file(n if os.path.isabs(n) else os.path.join(DEC, n))
                        for n in names)
        self.write_file(os.path.join(self.sarlohome, "secring.srl"), data, 0o600)
        self.write_file(os.path.join(self.sarlohome, "pubring.srl"), self.read_file(pubring))

    def list_on_tty(self, *args, answers=(), prompt=b"Enter passphrase: ", pass_fds=()):
        """srlm --list-packets on a pseudo-terminal, answering each hidden
        prompt in turn."""
        t = ptyrun.PtyRun(self, [srlmtest.SRLM, "--no-greeting", "--list-packets"] + list(args),
                          env=self.env(), pass_fds=pass_fds)
        for a in answers:
            t.answer(prompt, a)
        rc, out, err = t.finish()
        return t, srlmtest.Result(list(args), rc, out, err)

    # ---- public-key session keys

    def test_unprotected_key_opens_messages_of_each_cipher(self):
        self.use_keys("ivan.pgp")
        for name, algo in (("pk-ivan-cast5.pgp", 3), ("pk-ivan-3des.pgp", 2),
                           ("pk-ivan-blowfish.pgp", 4)):
            with self.subTest(name=name):
                r = self.run_srlm("--batch", "--list-packets", os.path.join(DEC, name))
                self.check(r, rc=0, err=self.key_notes + note(algo) + [NOT_PROTECTED])
                self.assertEqual(heads(r.out), [
                    ":pubkey enc packet: version 3, algo 16, keyid C812009097DDC2C7",
                    ":encrypted data packet:",
                    ":literal data packet:"] + literal_head("note.txt"))
                self.assertIn(b'name="note.txt",\n\traw data: %d bytes\n' % NOTE_LEN, r.out)

    def test_partial_lengths_and_verbose_notes(self):
        self.use_keys("ivan.pgp")
        r = self.run_srlm("--batch", "-vv", "--list-packets", os.path.join(DEC, "pk-ivan-partial.pgp"))
        # (The trust database's notes on Ivan's key come first.)
        self.check(r, rc=0)
        self.assertEqual(r.err_lines[-5:], note(3) + [
            "srlm: public key encrypted data: good DEK",
            "srlm: CAST5 encrypted data",
            NOT_PROTECTED,
            "srlm: decryption okay"])
        self.assertIn(b":encrypted data packet:\n\tlength: unknown\n:literal data packet:\n"
                      b'\tmode b, created 1078099200, name="blob.bin",\n\traw data: 5000 bytes\n',
                      r.out)

    def test_several_recipients_and_none_of_ours(self):
        self.use_keys("ivan.pgp")
        # The first packet is for Ken, whose secret key the user lacks: that
        # is no error when another packet opens the message.
        r = self.run_srlm("--batch", "--list-packets", os.path.join(DEC, "pk-ken-ivan.pgp"))
        self.check(r, rc=0, err=self.key_notes + ["srlm: encrypted for key 8B59C9AC, not available"] + note(4) +
                   [NOT_PROTECTED])
        self.assertEqual(heads(r.out)[-2:], [":literal data packet:"] + literal_head("note.txt"))
        r = self.run_srlm("--batch", "--list-packets", os.path.join(DEC, "pk-ken.pgp"))
        self.check(r, rc=2, err=self.key_notes + ["srlm: encrypted for key 8B59C9AC, not available",
                                 "srlm: decryption failed: secret key not available"])
        self.assertEqual(heads(r.out), [
            ":pubkey enc packet: version 3, algo 16, keyid 9A81A96B8B59C9AC",
            ":encrypted data packet:"])

    def test_anonymous_recipient(self):
        self.use_keys("ivan.pgp")
        r = self.run_srlm("--batch", "--list-packets", os.path.join(DEC, "pk-anonymous-ivan.pgp"))
        self.check(r, rc=0, err=self.key_notes + ["srlm: anonymous receiver; trying secret key 97DDC2C7 ..."] +
                   note(3) + ["srlm: okay, we are the anonymous recipient.", NOT_PROTECTED])
        self.assertEqual(heads(r.out)[0],
                         ":pubkey enc packet: version 3, algo 16, keyid 0000000000000000")

    def test_signed_contents_get_no_integrity_warning(self):
        self.use_keys("ivan.pgp")
        r = self.run_srlm("--batch", "--list-packets", os.path.join(DEC, "pk-ivan-signed.pgp"))
        self.check(r, rc=0, err=self.key_notes + note(3))
        self.assertEqual(heads(r.out)[2:], [":compressed packet: algo=1", ":onepass_sig packet: keyid 389F5391D46EFDD2",
                                            ":literal data packet:"] + literal_head("note.txt") +
                         [":signature packet: algo 17, keyid 389F5391D46EFDD2"])

    def test_weak_3des_key_is_noted_and_used(self):
        self.use_keys("ivan.pgp")
        r = self.run_srlm("--batch", "--list-packets", os.path.join(DEC, "pk-ivan-weak-3des.pgp"))
        self.check(r, rc=0, err=self.key_notes + [
            "srlm: WARNING: message was encrypted with a weak key in the symmetric cipher.",
            NOT_PROTECTED])
        self.assertEqual(heads(r.out)[-2:], [":literal data packet:"] + literal_head("note.txt"))

    # ---- protected secret keys

    def test_protected_key_asks_on_the_terminal(self):
        for ring in ("judy.pgp", os.path.join(SHARED, "keys", "judy.sec-usage254.pgp")):
            for name, algo in ((os.path.join(SHARED, "messages", "enc-pk-cast5-judy.pgp"), 3),
                               (os.path.join(DEC, "pk-judy-3des.pgp"), 2),
                               (os.path.join(DEC, "pk-judy-blowfish.pgp"), 4)):
                with self.subTest(ring=ring, name=name):
                    self.use_keys(ring)
                    rfd, wfd = os.pipe()
                    t, r = self.list_on_tty("--status-fd", wfd, name, answers=[b"judy secret"],
                                            pass_fds=(wfd,))
                    os.close(wfd)
                    with os.fdopen(rfd, "rb") as f:
                        status = f.read()
                    self.check(r, rc=0, err=self.key_notes + note(algo) + [NOT_PROTECTED])
                    self.assertEqual(heads(r.out)[-2][:21], ":literal data packet:")
                    self.assertEqual(t.shown.replace(b"\r\n", b"\n"), JUDY_QUESTION + ERASE)
                    self.assertNotIn(b"judy secret", t.shown + r.out + r.err)
                    self.assertEqual(status,
                                     b"[SARLO:] NEED_PASSPHRASE D787D9DA4477BF9E C90FB4AC88E894C8\n")

    def test_wrong_passphrase_three_times(self):
        self.use_keys("judy.pgp")
        name = os.path.join(SHARED, "messages", "enc-pk-cast5-judy.pgp")
        t, r = self.list_on_tty(name, answers=[b"judy", b"secret", b"judy secret "])
        self.check(r, rc=2, err=self.key_notes + ["srlm: Invalid passphrase; please try again ..."] * 2 + [
            "srlm: public key decryption failed: bad passphrase",
            "srlm: decryption failed: secret key not available"])
        self.assertEqual(t.shown.replace(b"\r\n", b"\n"), (JUDY_QUESTION + ERASE) * 3)
        self.assertEqual(heads(r.out), [
            ":pubkey enc packet: version 3, algo 16, keyid D787D9DA4477BF9E",
            ":encrypted data packet:"])

    def test_batch_mode_with_a_protected_key(self):
        self.use_keys("judy.pgp")
        r = self.run_srlm("--batch", "--list-packets",
                          os.path.join(SHARED, "messages", "enc-pk-cast5-judy.pgp"), timeout=30)
        self.check(r, rc=2, err=self.key_notes + ["srlm: fatal: Can't query password in batchmode"])

    def test_anonymous_recipient_with_a_protected_key(self):
        # Ivan's key is tried first (it fits no frame), then Judy's, with one
        # question.
        self.use_keys("judy.pgp")
        t, r = self.list_on_tty(os.path.join(DEC, "pk-anonymous-judy.pgp"), answers=[b"judy secret"])
        self.check(r, rc=0, err=self.key_notes + [
            "srlm: anonymous receiver; trying secret key 97DDC2C7 ...",
            "srlm: anonymous receiver; trying secret key 4477BF9E ..."] + note(3) + [
            "srlm: okay, we are the anonymous recipient.", NOT_PROTECTED])
        self.assertEqual(t.shown.replace(b"\r\n", b"\n"), JUDY_QUESTION + ERASE)

    def test_every_protection_of_ivans_key(self):
        # pgpy's (usage 254, coded count 255) and the fixture maker's.
        rings = sorted(n for n in os.listdir(DEC) if n.startswith("pgpy-")) + [
            "sec-255-cast5-s2k3-sha1.pgp", "sec-255-3des-s2k1-md5.pgp",
            "sec-255-blowfish-s2k0-rmd160.pgp", "sec-254-cast5-s2k3-rmd160.pgp",
            "sec-254-3des-s2k0-md5.pgp", "sec-old-cast5.pgp", "sec-old-blowfish160.pgp"]
        self.assertEqual(len(rings), 10)
        for ring in rings:
            with self.subTest(ring=ring):
                self.use_keys(ring)
                t, r = self.list_on_tty(os.path.join(DEC, "pk-ivan-blowfish.pgp"),
                                        answers=[b"ivan secret"])
                self.check(r, rc=0, err=self.key_notes + note(4) + [NOT_PROTECTED])
                self.assertEqual(t.shown.replace(b"\r\n", b"\n"), IVAN_QUESTION + ERASE)

    def test_keys_that_can_never_be_opened(self):
        # A damaged key is asked for once; an unknown protection not at all
        # (batch mode would make a question fatal).
        self.use_keys("sec-255-damaged.pgp")
        t, r = self.list_on_tty(os.path.join(DEC, "pk-ivan-cast5.pgp"), answers=[b"ivan secret"])
        self.check(r, rc=2, err=self.key_notes + ["srlm: public key decryption failed: bad secret key",
                                 "srlm: decryption failed: secret key not available"])
        self.assertEqual(t.shown.replace(b"\r\n", b"\n"), IVAN_QUESTION + ERASE)
        for ring, err in (("sec-aes-protection.pgp", [
                "srlm: protection algorithm 7 is not supported",
                "srlm: public key decryption failed: unknown cipher algorithm"]),
                ("sec-sha256-s2k.pgp", [
                    "srlm: public key decryption failed: unknown digest algorithm"])):
            with self.subTest(ring=ring):
                self.use_keys(ring)
                r = self.run_srlm("--batch", "--list-packets", os.path.join(DEC, "pk-ivan-cast5.pgp"))
                self.check(r, rc=2, err=self.key_notes + err + ["srlm: decryption failed: secret key not available"])

    # ---- crafted messages

    def test_crafted_messages(self):
        """Each gives its error; none asks for a passphrase (in batch mode a
        question would end the run with a fatal error)."""
        cases = [
            ("ivan.pgp", "bad-dsa-pkesk.pgp", 2, [
                "srlm: public key decryption failed: unusable pubkey algorithm",
                "srlm: decryption failed: secret key not available"]),
            ("judy.pgp", "bad-dsa-pkesk-judy.pgp", 2, [
                "srlm: public key decryption failed: unusable pubkey algorithm",
                "srlm: decryption failed: secret key not available"]),
            ("ivan.pgp", "bad-rsa-pkesk.pgp", 2, [
                "srlm: public key decryption failed: unknown pubkey algorithm",
                "srlm: decryption failed: secret key not available"]),
            ("ivan.pgp", "bad-aes256-skesk.pgp", 2, [
                "srlm: decryption failed: unknown cipher algorithm"]),
            ("ivan.pgp", "bad-sha256-skesk.pgp", 2, [
                "srlm: decryption failed: unknown digest algorithm"]),
            ("ivan.pgp", "bad-short-known.pgp", 2, [
                "srlm: packet(9) too short",
                "srlm: decryption failed: invalid packet"]),
            ("ivan.pgp", "bad-short-partial.pgp", 2, note(3) + [
                "srlm: decryption failed: invalid packet"]),
            # Cut short: the literal packet inside ends early, and so does
            # the encrypted packet around it.
            ("ivan.pgp", "bad-truncated.pgp", 2, note(3) + [
                "srlm: premature eof while reading packet(11)",
                "srlm: decryption failed: invalid packet",
                "srlm: premature eof while reading packet(9)"]),
            ("ivan.pgp", "bad-dek-checksum.pgp", 2, [
                "srlm: public key decryption failed: wrong secret key used",
                "srlm: decryption failed: secret key not available"]),
            ("ivan.pgp", "bad-quick-check.pgp", 2, note(3) + [
                "srlm: decryption failed: bad key"]),
            ("ivan.pgp", "bad-old-dek.pgp", 2, [
                "srlm: old encoding of the DEK is not supported",
                "srlm: public key decryption failed: unknown cipher algorithm",
                "srlm: decryption failed: secret key not available"]),
            ("ivan.pgp", "bad-aes-frame.pgp", 2, [
                "srlm: public key decryption failed: unknown cipher algorithm",
                "srlm: decryption failed: secret key not available"]),
            ("ivan.pgp", "bad-idea-frame.pgp", 2, [
                "srlm: public key decryption failed: unknown cipher algorithm",
                "srlm: decryption failed: secret key not available"]),
            # Sixteen levels are decrypted; the seventeenth ends the run.
            ("ivan.pgp", "bad-nested-40.pgp", 2, (note(3) * 17) + [
                "srlm: too many nested packets"] + [NOT_PROTECTED] * 16),
        ]
        for ring, name, rc, err in cases:
            with self.subTest(name=name):
                self.use_keys(ring)
                r = self.run_srlm("--batch", "--list-packets", os.path.join(DEC, name))
                self.check(r, rc=rc, err=self.key_notes + err)

    def test_status_lines_of_rsa_and_idea(self):
        self.use_keys("ivan.pgp")
        for name in ("bad-rsa-pkesk.pgp", "bad-idea-frame.pgp"):
            with self.subTest(name=name):
                rfd, wfd = os.pipe()
                r = self.run_srlm("--batch", "--status-fd", wfd, "--list-packets",
                                  os.path.join(DEC, name), pass_fds=(wfd,))
                os.close(wfd)
                with os.fdopen(rfd, "rb") as f:
                    status = f.read()
                self.assertEqual(r.rc, 2, r)
                self.assertEqual(status, b"[SARLO:] RSA_OR_IDEA\n")

    def test_bytes_after_the_encrypted_packet_are_not_decrypted(self):
        # Inside: a compressed packet that runs to the end of its stream;
        # after the encrypted packet: a literal packet in the clear.
        self.use_keys("ivan.pgp")
        r = self.run_srlm("--batch", "--list-packets", os.path.join(DEC, "bad-trailing.pgp"))
        self.check(r, rc=0, err=self.key_notes + note(3) + [NOT_PROTECTED])
        self.assertEqual(heads(r.out), [
            ":pubkey enc packet: version 3, algo 16, keyid C812009097DDC2C7",
            ":encrypted data packet:",
            ":compressed packet: algo=1",
            ":literal data packet:"] + literal_head("inner.txt") + [
            ":literal data packet:"] + literal_head("trailing.txt"))

    # ---- passphrases

    def test_passphrase_messages_on_the_terminal(self):
        cases = [("sk-s2k0-md5-cast5.pgp", 3), ("sk-s2k0-rmd160-blowfish.pgp", 4),
                 ("sk-s2k1-sha1-3des.pgp", 2), ("sk-s2k1-md5-blowfish.pgp", 4),
                 ("sk-s2k3-rmd160-cast5.pgp", 3), ("sk-s2k3-md5-3des.pgp", 2),
                 ("sk-s2k3-sha1-blowfish.pgp", 4), ("conv-blowfish.pgp", 4)]
        for name, algo in cases:
            with self.subTest(name=name):
                t, r = self.list_on_tty(os.path.join(DEC, name), answers=[b"open sesame"])
                self.check(r, rc=0, err=self.key_notes + [NOT_PROTECTED])
                self.assertEqual(heads(r.out)[-2:], [":literal data packet:"] +
                                 literal_head("note.txt"))
                # The question alone, on the terminal only, erased after
                # the answer; the answer is not shown.
                self.assertEqual(t.shown, b"Enter passphrase: \r" + b" " * 18 + b"\r")
                self.assertNotIn(b"passphrase", r.out + r.err)

    def test_shared_passphrase_message(self):
        name = os.path.join(SHARED, "messages", "enc-sk-s2k3-sha1-3des.pgp")
        t, r = self.list_on_tty(name, answers=[b"open sesame"])
        self.check(r, rc=0, err=self.key_notes + [NOT_PROTECTED])
        self.assertEqual(heads(r.out), [
            ":symkey enc packet: version 4, cipher 2, s2k 3, hash 2",
            ":encrypted data packet:",
            ":literal data packet:"] + literal_head("sesame.txt"))
        # A wrong passphrase fails the quick check.
        t, r = self.list_on_tty(name, answers=[b"open sesame!"])
        self.check(r, rc=2, err=self.key_notes + ["srlm: decryption failed: bad key"])
        self.assertEqual(heads(r.out), [
            ":symkey enc packet: version 4, cipher 2, s2k 3, hash 2", ":encrypted data packet:"])

    def test_utf8_passphrase(self):
        # The passphrase has bytes from 0x80 to 0x9F (the key emoji), which
        # echoed answers drop as control characters.
        t, r = self.list_on_tty(os.path.join(DEC, "sk-utf8-passphrase.pgp"),
                                answers=["grüße, señor 🔑".encode()])
        self.check(r, rc=0, err=self.key_notes + [NOT_PROTECTED])
        self.assertEqual(heads(r.out)[-2:], [":literal data packet:"] + literal_head("utf8.txt"))

    def test_batch_mode_does_not_ask(self):
        r = self.run_srlm("--batch", "--list-packets", os.path.join(DEC, "sk-s2k1-sha1-3des.pgp"),
                          timeout=30)
        self.check(r, rc=2, err=self.key_notes + ["srlm: fatal: Can't query password in batchmode"])
        self.assertEqual(heads(r.out), [":symkey enc packet: version 4, cipher 2, s2k 1, hash 2",
                                        ":encrypted data packet:"])


if __name__ == "__main__":
    srlmtest.main()
