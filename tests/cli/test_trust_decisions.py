"""Trust in the key of a good signature: the warnings and status lines of
each validity level in batch mode, and at a terminal the ownertrust editor
that offers to fill in undefined ownertrust values on the certification
path (answers 1 to 4, s, q, help, answers it ignores, the end of input),
with the menu form of the editor through a driver."""

import os

import msgbuild
import ptyrun
import srlmtest
from verifytest import (MARGINAL, NEVER, OWN_NOTE, REVOKED, SIGNERS, UNDEFINED, VerifyCase,
                        made, short, when)

NOTE = b"a note\n"
TOOL = os.path.join(os.environ.get("SRLM_BUILD_DIR", os.path.join(srlmtest.SOURCE_DIR, "build")),
                    "tests", "ownertrusttool")


class BatchLevelsTest(VerifyCase):
    xena_trust = 4  # marginally trusted: Mona is marginally valid

    def test_each_level(self):
        cases = [("ursula", "ultimate"), ("frank", "full"), ("mona", "marginal"),
                 ("zack", "undefined")]
        for label, trust in cases:
            with self.subTest(label):
                r = self.verify(SIGNERS.onepass(label, NOTE))
                self.check_report(r, 0, *self.good(label, trust))

    def test_a_key_trusted_never(self):
        # A validity of "never" as the trust database may hold it: the
        # result is a bad signature, so batch mode exits with 1.
        self.set_cached_validity("zack", 3)
        r = self.verify(SIGNERS.onepass("zack", NOTE))
        self.check_report(r, 1, *self.good("zack", "never"))

    def test_a_revoked_key(self):
        err, status = self.good("rita", "full")
        r = self.verify(SIGNERS.onepass("rita", NOTE))
        self.check_report(r, 0, err[:2] + REVOKED, status[:2] + ["[SARLO:] KEYREVOKED"] + status[2:])

    def test_an_expired_key(self):
        expired = when(SIGNERS.key("eve").created + 30 * 86400)
        r = self.verify(SIGNERS.onepass("eve", NOTE))
        err, status = self.good("eve", "full")
        self.check_report(r, 0, [
            err[0], "srlm: NOTE: signature key expired %s" % expired, err[1],
            "srlm: key %s.%d: expired at %s" % (short("eve"), self.lid_of("eve"), expired),
            "srlm: Note: This key has expired!"],
            ["[SARLO:] SIGEXPIRED"] + status[:2])

    def test_trust_follows_the_ownertrust(self):
        # Xena fully trusted: Mona is fully valid; never trusted: undefined.
        self.set_ownertrust("xena", 5)
        r = self.verify(SIGNERS.onepass("mona", NOTE))
        self.check_report(r, 0, *self.good("mona", "full"))
        self.set_ownertrust("xena", 3)
        r = self.verify(SIGNERS.onepass("mona", NOTE))
        self.check_report(r, 0, *self.good("mona", "undefined"))


class EditorTest(VerifyCase):
    """Xena's ownertrust is undefined (2): Mona's path to Ursula goes
    through her."""

    xena_trust = 2

    def run_tty(self, label, answers, *words):
        path = self.write_file("msg.pgp", SIGNERS.onepass(label, NOTE))
        rfd, wfd = os.pipe()
        t = ptyrun.PtyRun(self, [srlmtest.SRLM, "--no-greeting", "--status-fd", str(wfd)] +
                          list(words) + ["-o", "/dev/null", "--yes", path],
                          env=self.env(), pass_fds=(wfd,))
        os.close(wfd)
        for a in answers:
            if a is None:
                t.expect(b"Your decision? ")
                t.type(b"\x04")  # the end of input
            else:
                t.expect(b"Your decision? ")
                t.type(a + b"\n")
        rc, out, err = t.finish()
        with os.fdopen(rfd, "rb") as f:
            status = f.read().decode().splitlines()
        r = srlmtest.Result([path], rc, out, err)
        r.status = status
        r.screen = t.shown.replace(b"\r\n", b"\n").decode("latin-1")
        return r

    def intro(self):
        lid = self.lid_of("xena")
        return ("Could not find a valid trust path to the key.  Let's see whether we\n"
                "can assign some missing owner trust values.\n\n"
                "No trust value assigned to %d:\n"
                '1024D/%s 2005-06-01 "Xena Introducer <xena@example.org>"\n\n'
                "Please decide how far you trust this user to correctly\n"
                "verify other users' keys (by looking at passports,\n"
                "checking fingerprints from different sources...)?\n\n"
                " 1 = Don't know\n 2 = I do NOT trust\n 3 = I trust marginally\n"
                " 4 = I trust fully\n s = please show me more information\n q = quit\n\n"
                % (lid, short("xena")))

    def ownertrust(self, label):
        import trustdbreader
        db = trustdbreader.TrustDB.read(self.trustdb_path())
        return db.records[self.lid_of(label)]["ownertrust"]

    def test_full_trust_makes_the_key_valid(self):
        r = self.run_tty("mona", [b"4"])
        self.assertEqual(r.rc, 0, r)
        self.assertTrue(r.screen.startswith(self.intro()), r.screen)
        err, status = self.good("mona", "full")
        self.assertEqual([l for l in r.err_lines if l.startswith("srlm: ")], [OWN_NOTE] + err, r)
        self.assertEqual(r.status, status, r)
        self.assertEqual(self.ownertrust("xena"), 5)
        # The path was shown with Xena marked.
        self.assertTrue(any(l.startswith("* %s.%d:" % (short("xena"), self.lid_of("xena")))
                            for l in r.err_lines), r)

    def test_each_answer(self):
        cases = [
            # answers, stored ownertrust of Xena, Mona's validity, screen ends with
            ([b"3"], 4, "marginal", None),
            ([b"2"], 3, "undefined", "No certificates with undefined trust found.\n\n"),
            ([b"1"], 2, "undefined", "No trust values changed.\n\n"),
            ([b"q"], 2, "undefined", "No trust values changed.\n\n"),
            ([None], 2, "undefined", "No trust values changed.\n\n"),
            ([b"5", b"ab", b"", b"4"], 5, "full", None),
        ]
        for answers, stored, validity, tail in cases:
            with self.subTest(answers=answers):
                self.set_ownertrust("xena", 2)
                r = self.run_tty("mona", answers)
                err, status = self.good("mona", validity)
                self.assertEqual([l for l in r.err_lines if l.startswith("srlm: ")],
                                 [OWN_NOTE] + err, r)
                self.assertEqual(r.status, status, r)
                self.assertEqual(self.ownertrust("xena"), stored)
                # Asked once, whatever the answer.
                self.assertEqual(r.screen.count("No trust value assigned to"), 1, r.screen)
                self.assertEqual(r.screen.count("Your decision? "), len(answers), r.screen)
                if tail:
                    self.assertTrue(r.screen.endswith(tail), r.screen)

    def test_show_more_information_and_help(self):
        r = self.run_tty("mona", [b"s", b"?", b"q"])
        lines = r.screen.splitlines()
        i = lines.index("Certificates leading to an ultimately trusted key:")
        x, u = self.lid_of("xena"), self.lid_of("ursula")
        # The first path of the key in question (Xena's): Xena, then
        # Ursula, indented by depth, and an empty line.
        self.assertEqual(lines[i + 1:i + 4], [
            '1024D/%s.%d 2005-06-01 "Xena Introducer <xena@example.org>"' % (short("xena"), x),
            '  1024D/%s.%d 2005-06-01 "Ursula User <ursula@example.org>"' % (short("ursula"), u),
            "",
        ], r.screen)
        self.assertIn("It's up to you to assign a value here", r.screen)
        self.assertEqual(self.ownertrust("xena"), 2)

    def test_no_questions_in_batch_mode_with_no_or_without_a_terminal(self):
        err, status = self.good("mona", "undefined")
        for words in (["--batch"], ["--no"]):
            with self.subTest(words=words):
                r = self.run_tty("mona", [], *words)
                self.assertEqual(r.rc, 0, r)
                self.assertNotIn("Your decision?", r.screen)
                self.assertEqual(r.status, status, r)
        # No terminal at all: nobody can answer, nothing is asked (and the
        # run ends, as from cron).
        r = self.verify(SIGNERS.onepass("mona", NOTE), batch=False)
        self.check_report(r, 0, err, status)

    def test_the_users_own_keys_are_never_offered(self):
        # Ursula's stored ownertrust undefined too: still only Xena is asked.
        self.set_ownertrust("ursula", 2)
        r = self.run_tty("mona", [b"q"])
        self.assertEqual(r.screen.count("No trust value assigned to"), 1, r.screen)
        self.assertIn("Xena Introducer", r.screen)

    def test_no_path_at_all(self):
        # Zack has no certification: no path leads to Ursula.
        path = self.write_file("msg.pgp", SIGNERS.onepass("zack", NOTE))
        t = ptyrun.PtyRun(self, [srlmtest.SRLM, "--no-greeting", "-o", "/dev/null", "--yes", path],
                          env=self.env())
        rc, out, err = t.finish()
        screen = t.shown.replace(b"\r\n", b"\n").decode()
        self.assertEqual(rc, 0, err)
        self.assertIn("No path leading to one of our keys found.\n\n", screen)
        self.assertEqual(screen.count("Could not find a valid trust path"), 1, screen)


class MenuEditorTest(VerifyCase):
    xena_trust = 2

    def run_tool(self, words, answers):
        t = ptyrun.PtyRun(self, [TOOL] + words, env=self.env())
        for a in answers:
            t.expect(b"Your decision? ")
            t.type(a)
        rc, out, err = t.finish()
        return rc, out.decode(), t.shown.replace(b"\r\n", b"\n").decode("latin-1")

    def test_menu_answers(self):
        xid = SIGNERS.keyid("xena")
        for answers, result in (([b"m\n"], 0), ([b"M\n"], 0), ([b"\x04"], 0), ([b"q\n", b"m\n"], 0),
                                ([b"3\n"], 1)):
            with self.subTest(answers=answers):
                self.set_ownertrust("xena", 2)
                rc, out, screen = self.run_tool(["menu", xid], answers)
                self.assertEqual((rc, out), (0, "result=%d\n" % result), screen)
                self.assertIn(" m = back to the main menu\n", screen)
                self.assertNotIn(" q = quit", screen)
                self.assertNotIn("No trust value assigned", screen)
        # Outside a menu the end of input quits.
        rc, out, screen = self.run_tool(["edit", xid], [b"\x04"])
        self.assertEqual((rc, out), (0, "result=-1\n"), screen)

    def test_first_path_only(self):
        # Mona has two paths of three keys (through Xena and through Frank);
        # "first only" shows one.
        rc, out, screen = self.run_tool(["paths", SIGNERS.keyid("mona")], [])
        self.assertEqual(rc, 0, screen)
        self.assertEqual(screen.count("Mona Marginal"), 2, screen)
        rc, out, screen = self.run_tool(["paths", SIGNERS.keyid("mona"), "1"], [])
        self.assertEqual(rc, 0, screen)
        self.assertEqual(screen.count("Mona Marginal"), 1, screen)
        self.assertEqual(screen.count("Ursula User"), 1, screen)
        # Ursula's own key: a path of one segment, shown once.
        rc, out, screen = self.run_tool(["paths", SIGNERS.keyid("ursula"), "1"], [])
        self.assertEqual(screen.count("Ursula User"), 1, screen)


if __name__ == "__main__":
    srlmtest.main()
