"""--send-keys in the program: the keyserver must be named, and without user
names the whole keyring goes out only when the user says so. (The transfer
itself is tested in test_hkp_*.py.)"""

import time

import hkptest
import srlmtest


class SendKeysTest(srlmtest.TestCase):
    def test_without_a_keyserver(self):
        for words in (["--send-keys"], ["--send-keys", "a", "b"]):
            with self.subTest(words=words):
                r = self.run_srlm("--batch", *words)
                self.check(r, rc=2, out=b"",
                           err=["srlm: no keyserver known (use option --keyserver)"])

    def test_without_names(self):
        refused = "srlm: no user names given: not sending every public key to `h' without --yes"
        cases = [
            (["--batch"], [refused], 2),
            (["--batch", "--no"], [refused], 2),
            # Without a terminal the question goes to standard error and
            # gets no answer.
            (["--no-greeting"], ["No user names given: every public key will be sent to `h'.",
                                 "Send them all (y/N)? ", " " * 21,
                                 "srlm: nothing sent to `h'"], 2),
            # The keyring is empty: nothing is exported, so nothing is sent.
            (["--batch", "--yes"], ["srlm: WARNING: nothing exported"], 0),
        ]
        for words, err, rc in cases:
            with self.subTest(words=words):
                r = self.run_srlm(*words, "--keyserver", "h", "--send-keys")
                self.check(r, rc=rc, out=b"", err=err)

    def test_question_on_the_terminal(self):
        for answer, err, rc in ((b"n\n", ["srlm: nothing sent to `h'"], 2),
                                (b"yes\n", ["srlm: WARNING: nothing exported"], 0)):
            with self.subTest(answer=answer):
                r = self.run_srlm_on_tty("--no-greeting", "--keyserver", "h", "--send-keys",
                                         tty_input=answer)
                self.assertEqual(r.rc, rc, r)
                self.assertEqual(r.err_lines, err, r)
                self.assertIn(b"No user names given: every public key will be sent to `h'.\n"
                              b"Send them all (y/N)? ", r.tty)

    def test_a_keyserver_that_is_down(self):
        # Nobody listens there: the error at once, and the exit code of an
        # error.
        addr = hkptest.loopback_address()
        ring = hkptest.fixture_copy(self)
        start = time.monotonic()
        r = self.run_srlm("--batch", "--keyring", ring, "--keyserver", addr, "--send-keys", "ivan")
        self.check(r, rc=2, out=b"", err=["srlm: can't connect to `%s': network error" % addr])
        self.assertLess(time.monotonic() - start, 5)


if __name__ == "__main__":
    srlmtest.main()
