"""OpenPGP data given with no command: signed messages of every form are
verified and reported, their literal data written; detached signatures
find their data; key material in the data is listed; signers that are
missing, bad signatures and batch mode end as the exit-code rule says.
The messages are made by the fixture packet library (msgbuild)."""

import os

import msgbuild
import ptyrun
import srlmtest
from msgbuild import P
from verifytest import OWN_NOTE, SIGNERS, VerifyCase, made, short, when

NOTE = b"Frank here: the numbers are in.\nSee you on Monday.\n"


class MessageFormsTest(VerifyCase):
    def test_signed_messages_of_every_form_are_good(self):
        m = SIGNERS
        cases = {
            "one-pass, old header": m.onepass("frank", NOTE),
            "new header": m.onepass("frank", NOTE, form="new"),
            "partial lengths": m.onepass("frank", NOTE * 40, form="partial"),
            "MD5": m.onepass("frank", NOTE, h=P.H_MD5),
            "RIPEMD-160": m.onepass("frank", NOTE, h=P.H_RMD160),
            "version 3 signature": m.onepass("frank", NOTE, version=3),
            "zip": msgbuild.compressed(1, m.onepass("frank", NOTE)),
            "zlib": msgbuild.compressed(2, m.onepass("frank", NOTE, h=P.H_RMD160)),
            "zip in zlib": msgbuild.compressed(2, msgbuild.compressed(1, m.onepass("frank", NOTE))),
            "old style": m.old_style("frank", NOTE),
            "old style, MD5, zlib": msgbuild.compressed(2, m.old_style("frank", NOTE, h=P.H_MD5)),
        }
        for what, data in cases.items():
            with self.subTest(what):
                out = NOTE * 40 if what == "partial lengths" else NOTE
                r = self.verify(data)
                err, status = self.good("frank", "full")
                if what.startswith("old style"):
                    err = ["srlm: old style (PGP 2.x) signature"] + err
                self.check_report(r, 0, err, status)
                self.assertEqual(self.written(r), out)

    def test_text_mode_is_hashed_with_cr_lf_and_written_without_cr(self):
        # A text signature hashes CR LF line ends whether the literal data
        # carries them or not; the data is written without CRs.
        for data in (NOTE, NOTE.replace(b"\n", b"\r\n")):
            with self.subTest(data=data):
                msg = SIGNERS.onepass("frank", data, mode=b"t", cls=0x01)
                r = self.verify(msg)
                self.check_report(r, 0, *self.good("frank", "full"))
                self.assertEqual(self.written(r), NOTE)

    def test_the_data_goes_where_the_output_rules_say(self):
        msg = SIGNERS.onepass("frank", NOTE)
        err, status = self.good("frank", "full")
        r = self.verify(msg, "-o", "chosen.txt")
        self.check_report(r, 0, err, status, out=b"")
        self.assertEqual(self.written(r, "chosen.txt"), NOTE)
        self.assertIsNone(self.written(r))
        r = self.verify(msg, "-o", "-")
        self.check_report(r, 0, err, status, out=NOTE)
        # An empty name in the data is standard output.
        r = self.verify(SIGNERS.onepass("frank", NOTE, name=b""))
        self.check_report(r, 0, err, status, out=NOTE)

    def test_for_your_eyes_only(self):
        r = self.verify(SIGNERS.onepass("frank", NOTE, name=b"_CONSOLE"))
        err, status = self.good("frank", "full")
        self.check_report(r, 0, ['srlm: NOTE: sender requested "for-your-eyes-only"',
                                 'srlm: data not saved; use option "--output" to save it'] + err,
                          status, out=b"")
        self.assertEqual(os.listdir(r.dir), [])
        r = self.verify(SIGNERS.onepass("frank", NOTE, name=b"_CONSOLE"), "-o", "-")
        self.check_report(r, 0, ['srlm: NOTE: sender requested "for-your-eyes-only"'] + err,
                          status, out=NOTE)

    def test_verbose_names_the_file_escaped(self):
        r = self.verify(SIGNERS.onepass("frank", NOTE, name=b"n\x1bte.txt"), "-v", "-o", "x")
        self.assertIn("srlm: original file name='n\\x1bte.txt'", r.err_lines, r)

    def test_clear_signed_text(self):
        text = b"First line\n- a line that starts with a dash\n\nlast line\n"
        for label, final in (("LF", b""), ("CR LF", b"\r\n")):
            with self.subTest(label):
                msg = SIGNERS.clearsign("frank", text)
                if final:
                    # The last line end before the signature is not signed.
                    i = msg.index(b"-----BEGIN PGP SIGNATURE")
                    msg = msg[:i - 1] + b"\r\n" + msg[i:]
                r = self.verify(msg, name="msg.asc")
                self.check_report(r, 0, *self.good("frank", "full"),
                                  out=text.replace(b"\n", b"\r\n"))
        # A changed word is a bad signature.
        msg = SIGNERS.clearsign("frank", text).replace(b"last line", b"lost line")
        r = self.verify(msg, name="msg.asc")
        self.check_report(r, 1, *self.bad("frank"), out=text.replace(b"last line", b"lost line")
                          .replace(b"\n", b"\r\n"))

    def test_list_packets_verifies_nothing(self):
        r = self.verify(SIGNERS.onepass("frank", NOTE), "--list-packets")
        self.check(r, rc=0, err=[OWN_NOTE])
        self.assertIn(b":onepass_sig packet:", r.out)
        self.assertIn(b":literal data packet:", r.out)
        self.assertIn(b":signature packet:", r.out)
        self.assertEqual(r.status, [])
        self.assertEqual(os.listdir(r.dir), [])


class DetachedTest(VerifyCase):
    def test_data_file_beside_the_signature(self):
        self.write_file("data", NOTE)
        for signame in ("data.sig", "data.asc"):
            with self.subTest(signame):
                sig = SIGNERS.detached("frank", NOTE)
                if signame.endswith(".asc"):
                    sig = P.armor(sig, "SIGNATURE")
                r = self.verify(sig, name=signame)
                err, status = self.good("frank", "full")
                self.check_report(r, 0, ["srlm: assuming signed data in `%s'"
                                         % self.path("data")] + err, status)

    def test_batch_mode_hashes_standard_input(self):
        sig = SIGNERS.detached("frank", NOTE)
        r = self.verify(sig, name="nodata.sig", stdin=NOTE)
        self.check_report(r, 0, *self.good("frank", "full"))
        r = self.verify(sig, "-v", name="nodata.sig", stdin=NOTE)
        self.assertIn("srlm: reading stdin ...", r.err_lines, r)
        r = self.verify(sig, name="nodata.sig", stdin=NOTE + b"x")
        self.check_report(r, 1, *self.bad("frank"))

    def test_no_terminal_hashes_standard_input(self):
        # Without a terminal nobody can be asked: standard input is hashed
        # as in batch mode.
        sig = SIGNERS.detached("frank", NOTE)
        r = self.verify(sig, name="nodata.sig", stdin=NOTE, batch=False)
        self.check_report(r, 0, *self.good("frank", "full"))

    def run_on_tty(self, sig, answers):
        path = self.write_file("nodata.sig", sig)
        t = ptyrun.PtyRun(self, [srlmtest.SRLM, "--no-greeting", path], env=self.env())
        t.expect(b"Detached signature.")
        for a in answers:
            t.expect(b"Please enter name of data file: ")
            t.type(a + b"\n")
        rc, out, err = t.finish()
        return t, srlmtest.Result([path], rc, out, err)

    def test_the_user_names_the_data_file(self):
        self.write_file("the-data", NOTE)
        t, r = self.run_on_tty(SIGNERS.detached("frank", NOTE), [b"missing", b"the-data"])
        self.assertIn(b"No such file, try again or hit enter to quit.", t.shown)
        self.check(r, rc=0, err=[OWN_NOTE] + self.good("frank", "full")[0])

    def test_an_empty_answer_after_a_missing_file_gives_up(self):
        t, r = self.run_on_tty(SIGNERS.detached("frank", NOTE), [b"missing", b""])
        self.check(r, rc=2, err=[OWN_NOTE, "srlm: can't hash datafile: file read error"])

    def test_an_unreadable_file_is_an_error(self):
        t, r = self.run_on_tty(SIGNERS.detached("frank", NOTE), [b"/proc/self/mem/x"])
        self.assertEqual(r.rc, 2, r)
        self.assertIn("srlm: can't hash datafile: file read error", r.err_lines, r)

    def test_one_pass_packets_without_data(self):
        # A detached signature made of one-pass packets and signatures.
        self.write_file("data", NOTE)
        sig = SIGNERS.onepass_packet("frank") + SIGNERS.detached("frank", NOTE)
        r = self.verify(sig, name="data.sig")
        err, status = self.good("frank", "full")
        self.check_report(r, 0, ["srlm: assuming signed data in `%s'" % self.path("data")] + err,
                          status)


class KeyMaterialTest(VerifyCase):
    def keyblock(self, label):
        """The keyblock of label as it stands in the ring."""
        ring = self.read_file(os.path.join(msgbuild.VERIFY, "ring.pgp"))
        out, keep = b"", False
        for pkt in P.read_packets(ring):
            if pkt.tag == 6:
                keep = P.parse_key(pkt.body).keyid() == SIGNERS.key(label).keyid()
            if keep:
                out += pkt.hdr + pkt.body
        return out

    def test_keys_given_as_data_are_listed(self):
        data = self.keyblock("frank") + self.keyblock("zack")
        fid, zid = short("frank"), short("zack")
        r = self.verify(data)
        self.check(r, rc=0, err=[OWN_NOTE], out=(
            "pub  1024D/%s 2005-06-01 Frank Full <frank@example.org>\n"
            "pub  1024D/%s 2005-06-01 Zack Unknown <zack@example.org>\n" % (fid, zid)).encode())

    def test_colon_listing_carries_the_trust_of_the_key(self):
        r = self.verify(self.keyblock("frank"), "--with-colons")
        lid = self.lid_of("frank")
        self.check(r, rc=0, err=[OWN_NOTE], out=(
            "pub:f:1024:17:%s:2005-06-01::%d:-:Frank Full <frank@example.org>:\n"
            % (SIGNERS.keyid("frank"), lid)).encode())

    def test_a_key_that_is_only_in_the_data_has_no_validity(self):
        # Olga is on no keyring: her key is listed without a trust query.
        r = self.verify(self.read_file(os.path.join(msgbuild.VERIFY, "outsider.pub.pgp")),
                        "--with-colons")
        self.check(r, rc=0, err=[OWN_NOTE], out=(
            "pub:-:1024:17:%s:2005-06-01::::Olga Outsider <olga@example.org>:\n"
            % SIGNERS.keyid("olga")).encode())
        self.assertIsNone(self.lid_of("olga"))

    def test_verbose_lists_the_signatures(self):
        r = self.verify(self.keyblock("frank"), "-v")
        fid, uid = short("frank"), short("ursula")
        self.check(r, rc=0, err=[OWN_NOTE], out=(
            "pub  1024D/%s 2005-06-01 Frank Full <frank@example.org>\n"
            "sig        %s 2005-06-01   [selfsig]\n"
            "sig        %s 2005-06-02   Ursula User <ursula@example.org>\n"
            % (fid, fid, uid)).encode())

    def test_a_revocation_ends_the_key_line(self):
        # (--fingerprint would make the run a key listing.)
        r = self.verify(self.keyblock("rita"))
        self.check(r, rc=0, err=[OWN_NOTE], out=(
            "pub  1024D/%s 2005-06-01 [revoked]\n"
            "uid                            Rita Revoked <rita@example.org>\n"
            % short("rita")).encode())

    def test_orphans_are_reported(self):
        uid = P.old_packet(13, b"Nobody <nobody@example.org>")
        r = self.verify(uid + SIGNERS.onepass("frank", NOTE), "--no-armor")
        self.check_report(r, 2, ["srlm: orphaned user id"] + self.good("frank", "full")[0],
                          self.good("frank", "full")[1])
        sub = P.old_packet(14, SIGNERS.key("zack").public_body())
        r = self.verify(sub, "--no-armor")
        self.check(r, rc=2, err=[OWN_NOTE, "srlm: subkey w/o mainkey"])


class OutcomeTest(VerifyCase):
    def test_missing_signer(self):
        r = self.verify(SIGNERS.onepass("olga", NOTE))
        self.check_report(r, 2, [made("olga"), "srlm: Can't check signature: public key not found"],
                          ["[SARLO:] ERRSIG"])
        self.assertEqual(self.written(r), NOTE)

    def test_altered_data_is_a_bad_signature(self):
        msg = SIGNERS.onepass("frank", NOTE)
        i = msg.index(NOTE)
        r = self.verify(msgbuild.flip_bit(msg, i + 3))
        self.check_report(r, 1, *self.bad("frank"))

    def test_batch_mode_ends_after_a_bad_signature(self):
        # Two signatures: the first (Zack's) is bad. In batch mode the run
        # ends there with exit code 1; otherwise Frank's is reported too.
        data = NOTE
        sig_z = SIGNERS.signature("zack", data + b"other")
        msg = (SIGNERS.onepass_packet("frank", last=0) + SIGNERS.onepass_packet("zack") +
               msgbuild.literal_packet(data) + sig_z + SIGNERS.signature("frank", data))
        r = self.verify(msg)
        self.check_report(r, 1, *self.bad("zack"))
        r = self.verify(msg, batch=False)
        err_f, st_f = self.good("frank", "full")
        err_z, st_z = self.bad("zack")
        self.check_report(r, 1, err_z + err_f, st_z + st_f)

    def test_batch_exit_keeps_an_earlier_error(self):
        # An error was logged before the bad signature: exit code 2.
        uid = P.old_packet(13, b"Nobody <nobody@example.org>")
        msg = SIGNERS.onepass("frank", NOTE)
        r = self.verify(uid + msgbuild.flip_bit(msg, msg.index(NOTE)), "--no-armor")
        self.check_report(r, 2, ["srlm: orphaned user id"] + self.bad("frank")[0],
                          self.bad("frank")[1])

    def test_skip_verify(self):
        r = self.verify(SIGNERS.onepass("olga", NOTE), "--skip-verify")
        self.check_report(r, 0, ["srlm: signature verification suppressed"], [])

    def test_signature_expiry(self):
        # Expired a day after it was made: noted, still good.
        day = P.subpacket(3, P.u32(86400))
        msg = SIGNERS.onepass("frank", NOTE, extra=[day])
        r = self.verify(msg)
        err, status = self.good("frank", "full")
        self.check_report(r, 0, [err[0], "srlm: NOTE: signature expired %s"
                                 % when(msgbuild.SIG_TIME + 86400)] + err[1:],
                          ["[SARLO:] SIGEXPIRED"] + status)
        # An expiry still ahead, or 0 (never), is no note.
        for secs in (0, 0xFFFFFFF0 - msgbuild.SIG_TIME):
            with self.subTest(secs=secs):
                msg = SIGNERS.onepass("frank", NOTE, extra=[P.subpacket(3, P.u32(secs))])
                r = self.verify(msg)
                self.check_report(r, 0, *self.good("frank", "full"))
        # An expired bad signature is just bad.
        msg = SIGNERS.onepass("frank", NOTE, extra=[day])
        r = self.verify(msgbuild.flip_bit(msg, msg.index(NOTE)))
        self.check_report(r, 1, *self.bad("frank"))

    def test_unknown_digest_and_class(self):
        # SHA-256 (8) without the module, and a key-signature class on
        # data: the Part's clean "Can't check" lines.
        sig = SIGNERS.sig_body("frank", NOTE, h=8)
        msg = (P.old_packet(4, bytes([3, 0, 8, 17]) + SIGNERS.key("frank").keyid() + b"\x01") +
               msgbuild.literal_packet(NOTE) + P.old_packet(2, sig))
        r = self.verify(msg)
        self.check_report(r, 2, [made("frank"), "srlm: Can't check signature: unknown digest algorithm"],
                          ["[SARLO:] ERRSIG"])
        self.write_file("data", NOTE)
        sig = SIGNERS.detached("frank", NOTE, cls=0x10)
        r = self.verify(sig, name="data.sig")
        self.check_report(r, 2, ["srlm: assuming signed data in `%s'" % self.path("data"),
                                 made("frank"), "srlm: invalid root packet for sigclass 10",
                                 "srlm: Can't check signature: unknown signature class"],
                          ["[SARLO:] ERRSIG"])


if __name__ == "__main__":
    srlmtest.main()
