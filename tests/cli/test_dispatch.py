"""Command selection and the per-command argument checks."""

import srlmtest


class DispatchTest(srlmtest.TestCase):
    def test_conflicting_commands(self):
        cases = [
            ["--list-keys", "--export"],
            ["--import", "--fast-import"],
            ["--export-ownertrust", "--import-ownertrust"],
            ["--dearmor", "--enarmor"],
            ["--list-trustdb", "--list-trust-path"],
            ["--delete-key", "--delete-secret-key"],
            ["--update-trustdb", "--check-trustdb"],
            ["--print-md", "--print-mds"],
            ["--gen-prime", "--gen-random"],
            ["--fix-trustdb", "--list-packets"],
            ["--list-sigs", "--check-sigs"],
        ]
        for words in cases:
            with self.subTest(words=words):
                r = self.run_srlm("--batch", *words)
                self.check(r, rc=2, out=b"", err=["srlm: conflicting commands"])

    def test_same_command_twice_is_no_conflict(self):
        # Aliases share the identifier of their command.
        for words in (["--list-ownertrust", "--export-ownertrust", "x"],
                      ["--export-ownertrust", "--export-ownertrust", "x"]):
            with self.subTest(words=words):
                r = self.run_srlm("--batch", *words)
                self.check(r, rc=2, out=b"", err=["usage: srlm [options] --export-ownertrust"])

    def test_fingerprint_is_no_command(self):
        r = self.run_srlm("--batch", "--fingerprint", "--dearmor", "a", "b")
        self.check(r, rc=2, out=b"", err=["usage: srlm [options] --dearmor [file]"])

    def test_argument_counts(self):
        usage = "usage: srlm [options] "
        cases = [
            ([], ["a", "b"], "[filename]"),
            (["--list-packets"], ["a", "b"], "[filename]"),
            (["--delete-key"], [], "--delete-key username"),
            (["--delete-key"], ["a", "b"], "--delete-key username"),
            (["--delete-secret-key"], [], "--delete-secret-key username"),
            (["--delete-secret-key"], ["a", "b"], "--delete-secret-key username"),
            (["--export-ownertrust"], ["a"], "--export-ownertrust"),
            (["--list-ownertrust"], ["a"], "--export-ownertrust"),
            (["--import-ownertrust"], ["a", "b"], "--import-ownertrust [file]"),
            (["--update-trustdb"], ["a"], "--update-trustdb"),
            (["--list-trust-path"], [], "--list-trust-path <usernames>"),
            (["--dearmor"], ["a", "b"], "--dearmor [file]"),
            (["--enarmor"], ["a", "b", "c"], "--enarmor [file]"),
            (["--print-md"], [], "--print-md algo [file]"),
            (["--gen-random"], [], "--gen-random level [hex]"),
            (["--gen-random"], ["1", "2", "3"], "--gen-random level [hex]"),
        ]
        for command, args, text in cases:
            with self.subTest(command=command, args=args):
                r = self.run_srlm("--batch", *command, *args)
                self.check(r, rc=2, out=b"", err=[usage + text])

    def test_gen_prime_argument_count(self):
        # The short usage text, with no newline of its own.
        for args in ([], ["1", "2", "3", "4", "5"]):
            with self.subTest(args=args):
                r = self.run_srlm("--batch", "--gen-prime", *args)
                self.check(r, rc=2, out=b"")
                self.assertEqual(r.err, b"Usage: srlm [options] [files] (-h for help)")

    def test_default_action_input_that_cannot_be_opened(self):
        missing = self.path("no-such-file")
        for command in ([], ["--list-packets"]):
            with self.subTest(command=command):
                r = self.run_srlm("--batch", *command, missing)
                self.check(r, rc=2, out=b"", err=["srlm: can't open `%s'" % missing])

    def test_fix_trustdb(self):
        r = self.run_srlm("--batch", "--fix-trustdb", "any", "names")
        self.check(r, rc=2, out=b"", err=[
            'srlm: this command ist not yet implemented."',
            'srlm: A workaround is to use "--export-ownertrust", remove',
            'srlm: the trustdb file and do an "--import-ownertrust".',
        ])

    def test_greeting_goes_to_standard_error_without_a_terminal(self):
        r = self.run_srlm("--fix-trustdb")
        self.check(r, rc=2, out=b"")
        self.assertEqual(r.err_lines[:5], srlmtest.GREETING)
        self.assertEqual(len(r.err_lines), 8)
        for words in (["--batch"], ["--no-greeting"], ["--batch", "--no-batch"]):
            with self.subTest(words=words):
                r = self.run_srlm(*words, "--fix-trustdb")
                self.assertEqual(len(r.err_lines), 3, r)


if __name__ == "__main__":
    srlmtest.main()
