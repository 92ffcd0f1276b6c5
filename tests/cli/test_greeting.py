"""The greeting goes to the controlling terminal, never into the program's
results on standard output; without a terminal it goes to standard error."""

import srlmtest

GREETING = "\n".join(srlmtest.GREETING).encode() + b"\n"


class TerminalTest(srlmtest.TestCase):
    def test_greeting_on_the_terminal_only(self):
        r = self.run_srlm_on_tty("--fix-trustdb", stdin_tty=False)
        self.assertEqual(r.rc, 2, r)
        self.assertEqual(r.tty, GREETING, r)
        self.assertEqual(r.out, b"", r)
        self.assertEqual(r.err_lines, [
            'srlm: this command ist not yet implemented."',
            'srlm: A workaround is to use "--export-ownertrust", remove',
            'srlm: the trustdb file and do an "--import-ownertrust".',
        ], r)

    def test_no_greeting_in_batch_mode(self):
        for word in ("--batch", "--no-greeting"):
            with self.subTest(word=word):
                r = self.run_srlm_on_tty(word, "--fix-trustdb", stdin_tty=False)
                self.assertEqual(r.tty, b"", r)

    def test_go_ahead_note_when_all_streams_are_the_terminal(self):
        r = self.run_srlm_on_tty("--no-greeting", stdout_tty=True, stderr_tty=True,
                                 tty_input=b"\x04")
        # An empty message is no error.
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(r.tty.splitlines()[0], b"srlm: Go ahead and type your message ...", r)

    def test_no_go_ahead_note_otherwise(self):
        cases = [
            dict(stdout_tty=False, stderr_tty=True),
            dict(stdout_tty=True, stderr_tty=False),
        ]
        for case in cases:
            with self.subTest(**case):
                r = self.run_srlm_on_tty("--no-greeting", tty_input=b"\x04", **case)
                self.assertNotIn(b"Go ahead", r.tty + r.err, r)
        # A file name or an output file also means there is nothing to type.
        for words in (["-o", "out"], ["file"]):
            with self.subTest(words=words):
                r = self.run_srlm_on_tty("--no-greeting", *words, stdout_tty=True,
                                         stderr_tty=True, tty_input=b"\x04")
                self.assertNotIn(b"Go ahead", r.tty, r)


if __name__ == "__main__":
    srlmtest.main()
