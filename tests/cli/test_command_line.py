"""Command-line parsing: abbreviations, one-letter groups, arguments, and
the parse errors, each of which ends the run at once with exit code 2."""

import srlmtest

END = ["--dearmor", "a", "b"]
END_LINE = "usage: srlm [options] --dearmor [file]"


class CommandLineErrorsTest(srlmtest.TestCase):
    def test_errors_stop_at_once(self):
        cases = [
            (["--output"], 'srlm: Missing argument for option "--output"'),
            (["-o"], 'srlm: Missing argument for option "-o"'),
            (["-avo"], 'srlm: Missing argument for option "-avo"'),
            (["--armor=yes"], 'srlm: Option "--armor=yes" does not expect an argument'),
            (["--batch="], 'srlm: Option "--batch=" does not expect an argument'),
            (["--list-k"], 'srlm: Option "--list-k" is ambiguous'),
            (["--s2k"], 'srlm: Option "--s2k" is ambiguous'),
            (["--no-such-option"], 'srlm: Invalid option "--no-such-option"'),
            (["-z"], 'srlm: Invalid option "-z"'),
            (["-avz"], 'srlm: Invalid option "-avz"'),
            (["--" + "y" * 60], 'srlm: Invalid option "--' + "y" * 48 + '"'),
            # Everything after the error is never looked at.
            (["--nope", "--compress-algo", "3", "--also-wrong"], 'srlm: Invalid option "--nope"'),
            (["--compress-algo", "3", "--nope"], 'srlm: Invalid option "--nope"'),
        ]
        for words, line in cases:
            with self.subTest(words=words):
                r = self.run_srlm(*words)
                self.check(r, rc=2, out=b"", err=[line])

    def test_binary_bytes_in_a_word(self):
        r = self.run_srlm(b"--\xff\xfe\x01")
        self.check(r, rc=2, out=b"")
        self.assertEqual(r.err, b'srlm: Invalid option "--\xff\xfe\x01"\n')

    def test_option_words_that_are_accepted(self):
        cases = [
            ["--ver"],                       # unique prefix of verbose
            ["--no"],                        # exact, though "no-..." names follow
            ["-avo", "out.file"],
            ["-ofile"],
            ["--output=file"],
            ["--comment", "--no-such-option"],  # an argument may begin with "-"
            ["--completes-needed", "1junk"],
        ]
        for words in cases:
            with self.subTest(words=words):
                r = self.run_srlm("--batch", *words, "--dearmor", "a", "b")
                self.check(r, rc=2, out=b"", err=[END_LINE])

    def test_numbers_are_read_in_base_10_unless_prefixes_are_allowed(self):
        # 0x2 is 0 for completes-needed (base 10 stops at the x).
        r = self.run_srlm("--batch", "--completes-needed", "0x2", *END)
        self.check(r, rc=2, out=b"", err=["srlm: completes-needed must be greater than 0"])
        r = self.run_srlm("--batch", "--max-cert-depth", "0x10", *END)
        self.check(r, rc=2, out=b"", err=["srlm: max-cert-depth must be in range 1 to 255"])
        # A value beyond the range of an int stays out of range.
        r = self.run_srlm("--batch", "--max-cert-depth", "4294967297", *END)
        self.check(r, rc=2, out=b"", err=["srlm: max-cert-depth must be in range 1 to 255"])

    def test_first_plain_word_ends_the_options(self):
        # --export-ownertrust takes no names: every word after the first
        # plain one is a name, even one that looks like an option.
        r = self.run_srlm("--batch", "--export-ownertrust", "name", "--compress-algo", "3")
        self.check(r, rc=2, out=b"", err=["usage: srlm [options] --export-ownertrust"])
        r = self.run_srlm("--batch", "--export-ownertrust", "--", "--compress-algo")
        self.check(r, rc=2, out=b"", err=["usage: srlm [options] --export-ownertrust"])

    def test_double_dash_is_no_argument(self):
        # --list-trust-path needs at least one name; "--" is none.
        r = self.run_srlm("--batch", "--list-trust-path", "--")
        self.check(r, rc=2, out=b"", err=["usage: srlm [options] --list-trust-path <usernames>"])


if __name__ == "__main__":
    srlmtest.main()
