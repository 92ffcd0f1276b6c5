"""Crafted messages against the rules that keep a report honest: status
lines cannot be forged by a user id, what is reported good is what was
signed (one literal packet, no one-pass signature without its signature,
no silent extra signatures), nesting is bounded, and encrypted data this
program cannot read is an error rather than success."""

import os

import msgbuild
import srlmtest
from msgbuild import P
from verifytest import OWN_NOTE, SIGNERS, UNDEFINED, VerifyCase, made

NOTE = b"Frank here: the numbers are in.\nSee you on Monday.\n"


class StatusLinesTest(VerifyCase):
    def test_a_user_id_cannot_make_up_a_status_line(self):
        # Gary's user id holds a newline and a GOODSIG line of its own; his
        # signature is bad. Exactly one status line says so.
        msg = SIGNERS.onepass("gary", NOTE)
        r = self.verify(msgbuild.flip_bit(msg, msg.index(NOTE)))
        gid = SIGNERS.keyid("gary")
        self.check(r, rc=1, err=[
            OWN_NOTE, made("gary"),
            'srlm: BAD signature from "Gary <gary@example.org>\\n[SARLO:] GOODSIG '
            '0123456789ABCDEF Trusted Person"'])
        self.assertEqual(r.status, [
            "[SARLO:] BADSIG %s Gary <gary@example.org>%%0A[SARLO:] GOODSIG 0123456789ABCDEF "
            "Trusted Person" % gid])

    def test_control_characters_are_escaped_where_they_are_shown(self):
        r = self.verify(SIGNERS.onepass("escher", NOTE))
        eid = SIGNERS.keyid("escher")
        # Standard error: ESC escaped, and the C1 control 0x9B too (the
        # native character set is ISO 8859-1).
        self.check(r, rc=0, err=[
            OWN_NOTE, made("escher"),
            'srlm: Good signature from "Escher \\x1b[31mRed\\x1b[0m \\x9b1m <escher@example.org>"'
        ] + UNDEFINED)
        # Status lines: octets below 0x20 as %XX; 0x9B is text to a reader.
        self.assertEqual(r.status[0], "[SARLO:] GOODSIG %s Escher %%1B[31mRed%%1B[0m \x9b1m "
                                      "<escher@example.org>" % eid)
        # In KOI8-R, 0x9B is a printable character.
        r = self.verify(SIGNERS.onepass("escher", NOTE), "--charset", "koi8-r")
        self.assertIn(b'Good signature from "Escher \\x1b[31mRed\\x1b[0m \x9b1m <escher',
                      r.err, r)

    def test_ordinary_user_ids_are_unchanged(self):
        r = self.verify(SIGNERS.onepass("frank", NOTE))
        self.check_report(r, 0, *self.good("frank", "full"))


class WhatWasSignedTest(VerifyCase):
    def test_a_second_literal_packet_ends_the_run(self):
        second = msgbuild.literal_packet(b"unsigned extra\n", name=b"extra.txt")
        cases = {
            "after the signature": SIGNERS.onepass("frank", NOTE) + second,
            "before the signature": (SIGNERS.onepass_packet("frank") +
                                     msgbuild.literal_packet(NOTE) + second +
                                     SIGNERS.signature("frank", NOTE)),
            "inside compressed data": (SIGNERS.onepass_packet("frank") +
                                       msgbuild.literal_packet(NOTE) +
                                       msgbuild.compressed(2, second) +
                                       SIGNERS.signature("frank", NOTE)),
        }
        for what, data in cases.items():
            with self.subTest(what):
                r = self.verify(data)
                self.check(r, rc=2, err=[OWN_NOTE, "srlm: handle plaintext failed: unexpected data"])
                self.assertEqual(r.status, [])
                self.assertEqual(os.listdir(r.dir), ["note.txt"])
        # A signed message complete in its compressed packet is reported
        # when that packet ends; a literal packet after it still ends the
        # run, unwritten.
        data = (msgbuild.compressed(1, SIGNERS.onepass("frank", NOTE)) +
                msgbuild.compressed(1, second))
        r = self.verify(data)
        err, status = self.good("frank", "full")
        self.check_report(r, 2, err + ["srlm: handle plaintext failed: unexpected data"], status)
        self.assertEqual(os.listdir(r.dir), ["note.txt"])

    def test_a_one_pass_signature_needs_its_signature(self):
        # The signature packet stripped off.
        r = self.verify(SIGNERS.onepass_packet("frank") + msgbuild.literal_packet(NOTE))
        self.check(r, rc=2, err=[OWN_NOTE, "srlm: one-pass signature without matching signature"])
        self.assertEqual(r.status, ["[SARLO:] ERRSIG"])
        # Two announced, one there: the missing one is reported, the other
        # checked.
        msg = (SIGNERS.onepass_packet("zack", last=0) + SIGNERS.onepass_packet("frank") +
               msgbuild.literal_packet(NOTE) + SIGNERS.signature("frank", NOTE))
        r = self.verify(msg)
        err, status = self.good("frank", "full")
        self.check(r, rc=2, err=[OWN_NOTE, "srlm: one-pass signature without matching signature"]
                   + err)
        self.assertEqual(r.status, ["[SARLO:] ERRSIG"] + status)
        # A clear-signed text without its signature block.
        text = b"-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA1\n\nsome text\n"
        r = self.verify(text, name="msg.asc")
        self.assertEqual(r.rc, 2, r)
        self.assertIn("srlm: one-pass signature without matching signature", r.err_lines, r)
        self.assertNotIn("[SARLO:] GOODSIG", " ".join(r.status))

    def test_further_signatures_of_a_detached_signature_are_not_checked_silently(self):
        self.write_file("data", NOTE)
        sig = SIGNERS.detached("frank", NOTE) + SIGNERS.detached("zack", NOTE + b"x")
        r = self.verify(sig, name="data.sig")
        err, status = self.good("frank", "full")
        self.check_report(r, 0, ["srlm: assuming signed data in `%s'" % self.path("data")] + err +
                          ["srlm: additional signature ignored"], status)


class NestingTest(VerifyCase):
    def test_sixteen_levels_and_no_more(self):
        for depth, rc in ((16, 0), (17, 2), (100, 2)):
            with self.subTest(depth=depth):
                data = SIGNERS.onepass("frank", NOTE)
                for i in range(depth):
                    data = msgbuild.compressed(1 + i % 2, data)
                r = self.verify(data)
                if rc == 0:
                    self.check_report(r, 0, *self.good("frank", "full"))
                    self.assertEqual(self.written(r), NOTE)
                else:
                    self.check(r, rc=2, err=[OWN_NOTE, "srlm: too many nested packets"])
                    self.assertEqual(os.listdir(r.dir), [])

    def test_a_compressed_quine(self):
        # A compressed packet that inflates to itself.
        q = msgbuild.compressed_quine()
        for words in ([], ["--list-packets"]):
            with self.subTest(words=words):
                r = self.verify(q, *words)
                self.assertEqual(r.rc, 2, r)
                self.assertEqual(r.err_lines, [OWN_NOTE, "srlm: too many nested packets"], r)


class EncryptedTest(VerifyCase):
    def test_todays_encrypted_data_is_not_success(self):
        sq_message = os.path.join(srlmtest.TEST_DATA, "sq", "sq-note.enc-zip.pgp")
        r = self.verify(self.read_file(sq_message))
        self.check(r, rc=2, err=[OWN_NOTE,
                                 "srlm: public key decryption failed: unknown pubkey algorithm",
                                 "srlm: encrypted data packet type 18 not supported"])
        aead = P.new_packet(20, b"\x01\x09\x02\x10" + bytes(40))
        r = self.verify(aead, "--no-armor")
        self.check(r, rc=2, err=[OWN_NOTE, "srlm: encrypted data packet type 20 not supported"])
        # A listing lists them without an error.
        r = self.verify(aead, "--no-armor", "--list-packets")
        self.check(r, rc=0, err=[OWN_NOTE])

    def test_old_encrypted_data_without_a_key(self):
        # A session key for a key we do not have, then the data.
        pk = P.old_packet(1, bytes([3]) + bytes(8) + bytes([16]) + P.mpi(5) + P.mpi(7))
        enc = P.old_packet(9, bytes(30))
        r = self.verify(pk + enc)
        self.assertEqual(r.rc, 2, r)
        self.assertIn("srlm: decryption failed: secret key not available", r.err_lines, r)


if __name__ == "__main__":
    srlmtest.main()
