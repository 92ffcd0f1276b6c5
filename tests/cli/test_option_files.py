"""Option files: which file is read, its syntax, and every parse error with
file name and line; reading goes on after an error and the run then ends
with exit code 2 before any command."""

import os
import random
import re

import srlmtest

# Ends a run whose options were accepted: a usage error found by the
# dispatcher before any keyring or trust database is touched.
END = ["--dearmor", "a", "b"]
END_LINE = "usage: srlm [options] --dearmor [file]"


class OptionFileTest(srlmtest.TestCase):
    def options_path(self):
        return os.path.join(self.sarlohome, "options")

    def write_options(self, data):
        return self.write_file(self.options_path(), data)

    def test_every_error_is_reported_with_file_and_line(self):
        p = self.write_options(
            b"# a comment\n"
            b"keyring\n"
            b"armor yes\n"
            b"verb\n"
            + b"k" * 100 + b" and more\n"
            b"\xff\xfe\n"
            b"arm\x00or\n"
            b"alias x\n"
            b"keyring   \n"
            b"options /nonexistent/file\n"
            b"output  my file  \n"
            b"   \t\n"
            b"run-as-shm-coprocess 1\n"
            b"last-line-without-newline")
        r = self.run_srlm("--batch", *END)
        self.check(r, rc=2, out=b"", err=[
            "srlm: %s:2: missing argument" % p,
            "srlm: %s:3: argument not expected" % p,
            "srlm: %s:4: invalid option" % p,
            "srlm: %s:5: keyword too long" % p,
            "srlm: %s:6: invalid option" % p,
            "srlm: %s:7: invalid option" % p,
            "srlm: %s:8: invalid alias definition" % p,
            "srlm: %s:9: missing argument" % p,
            "srlm: shared memory coprocessing is not available",
            "srlm: %s:14: invalid option" % p,
        ])

    def test_accepted_lines(self):
        # Blanks of every kind around keywords and arguments, CR LF line
        # ends, comments, and keywords of 99 characters that exist nowhere.
        self.write_options(
            b"\t batch \r\n"
            b"\v\f\r# comment with keyring\r\n"
            b"comment  a # is no comment here  \r\n"
            b"options ignored-inside-a-file\n"
            b"no-greeting\n")
        r = self.run_srlm(*END)
        self.check(r, rc=2, out=b"", err=[END_LINE])

    def test_a_keyword_of_99_characters_is_not_too_long(self):
        p = self.write_options(b"k" * 99 + b"\n")
        r = self.run_srlm("--batch", *END)
        self.check(r, rc=2, out=b"", err=["srlm: %s:1: invalid option" % p])

    def test_no_abbreviations_in_option_files(self):
        p = self.write_options("verb\nlist-k\nbat\n")
        r = self.run_srlm("--batch", *END)
        self.check(r, rc=2, out=b"", err=[
            "srlm: %s:1: invalid option" % p,
            "srlm: %s:2: invalid option" % p,
            "srlm: %s:3: invalid option" % p,
        ])

    def test_settings_from_the_file_are_applied(self):
        self.write_options("compress-algo 3\nmarginals-needed 1\n")
        r = self.run_srlm("--batch", *END)
        self.check(r, rc=2, out=b"", err=[
            "srlm: compress algorithm must be in range 1..2",
            "srlm: marginals-needed must be greater than 1",
        ])

    def test_missing_default_file(self):
        r = self.run_srlm("--batch", *END)
        self.check(r, rc=2, out=b"", err=[END_LINE])
        for debug in (["--debug", "0"], ["--debug-all"]):
            r = self.run_srlm("--batch", *debug, *END)
            self.check(r, rc=2, out=b"", err=[
                "srlm: NOTE: no default option file `%s'" % self.options_path(), END_LINE])

    def test_reading_note_with_debug(self):
        self.write_options("batch\n")
        r = self.run_srlm("--debug=0", *END)
        self.check(r, rc=2, out=b"", err=[
            "srlm: reading options from `%s'" % self.options_path(), END_LINE])

    def test_missing_options_file_is_fatal(self):
        missing = self.path("missing")
        r = self.run_srlm("--batch", "--options", missing, *END)
        self.check(r, rc=2, out=b"", err=[
            "srlm: option file `%s': No such file or directory" % missing])

    def test_options_file_is_read_where_it_stands(self):
        f = self.write_file("extra", "compress-algo 1\n")
        # The file comes after the bad value, so it wins.
        r = self.run_srlm("--batch", "--compress-algo", "3", "--options", f, *END)
        self.check(r, rc=2, out=b"", err=[END_LINE])
        # The command line after the file wins over the file.
        r = self.run_srlm("--batch", "--options", f, "--compress-algo", "3", *END)
        self.check(r, rc=2, out=b"", err=["srlm: compress algorithm must be in range 1..2"])
        # Errors in it name it, and it replaces the default file.
        self.write_options("compress-algo 3\n")
        bad = self.write_file("bad", "nonsense\n")
        r = self.run_srlm("--batch", "--options", bad, *END)
        self.check(r, rc=2, out=b"", err=["srlm: %s:1: invalid option" % bad])

    def test_no_options(self):
        self.write_options("nonsense\n")
        r = self.run_srlm("--batch", "--no-options", *END)
        self.check(r, rc=2, out=b"", err=[END_LINE])

    def test_home_directory_choices(self):
        other = self.path("other-home")
        p = self.write_file(os.path.join(other, "options"), "bad-in-other\n")
        self.write_options("bad-in-sarlohome\n")
        r = self.run_srlm("--batch", "--homedir", other, *END)
        self.check(r, rc=2, out=b"", err=["srlm: %s:1: invalid option" % p])
        # An empty SARLOHOME means the default, "~/.sarlo".
        dot = self.write_file(os.path.join(self.home, ".sarlo", "options"), "bad-in-dot\n")
        r = self.run_srlm("--batch", *END, env={"SARLOHOME": ""})
        self.check(r, rc=2, out=b"", err=["srlm: %s:1: invalid option" % dot])
        r = self.run_srlm("--batch", *END, env={"SARLOHOME": None})
        self.check(r, rc=2, out=b"", err=["srlm: %s:1: invalid option" % dot])

    def test_unreadable_home_directory(self):
        self.write_options("batch\n")
        os.chmod(self.sarlohome, 0)
        r = self.run_srlm_unprivileged("--batch", *END)
        self.check(r, rc=2, out=b"", err=[
            "srlm: option file `%s': Permission denied" % self.options_path()])

    def test_home_that_is_no_directory(self):
        self.remove_home()
        self.write_file(self.sarlohome, "a plain file\n")
        r = self.run_srlm("--batch", *END)
        self.check(r, rc=2, out=b"", err=[END_LINE])

    def test_option_file_that_is_a_directory(self):
        os.makedirs(self.options_path())
        r = self.run_srlm("--batch", *END)
        self.check(r, rc=2, out=b"", err=["srlm: %s:0: read error" % self.options_path()])

    def test_binary_garbage_never_crashes(self):
        rng = random.Random(20261222)
        for size in (1, 100, 5000, 70000):
            with self.subTest(size=size):
                p = self.write_options(bytes(rng.randrange(256) for _ in range(size)))
                r = self.run_srlm("--batch", *END)
                self.assertEqual(r.rc, 2, r)
                self.assertEqual(r.out, b"", r)
                report = re.compile(re.escape("srlm: %s:" % p) + r"\d+: (invalid option|"
                                    r"keyword too long|missing argument|argument not expected|"
                                    r"invalid alias definition|too many errors)$")
                for line in r.err_lines:
                    self.assertTrue(report.match(line) or line == END_LINE, line)

    def test_a_file_without_end_is_given_up(self):
        # A device that never ends, and a file of good lines longer than any
        # real option file (4 MiB), end with one error at the line reached
        # (and the run with exit code 2 before its command); a file of
        # exactly that length is read whole and the command runs.
        bound = 4 * 1024 * 1024
        line = b"comment " + b"x" * 91 + b"\n"  # 100 octets
        exact = line * (bound // 100) + b"#" * (bound % 100 - 1) + b"\n"
        self.assertEqual(len(exact), bound)
        cases = [
            ("/dev/zero", None, ["srlm: /dev/zero:1: option file too long"]),
            ("exact", exact, [END_LINE]),
            ("one-more", b"#" + exact,
             ["srlm: %s:%d: option file too long" % (self.path("one-more"), bound // 100 + 1)]),
            ("no-newline", b"comment " + b"x" * bound,
             ["srlm: %s:1: option file too long" % self.path("no-newline")]),
        ]
        for name, data, err in cases:
            with self.subTest(name=name):
                path = name if data is None else self.write_file(name, data)
                r = self.run_srlm("--batch", "--options", path, *END, timeout=60)
                self.check(r, rc=2, out=b"", err=err)

    def test_a_file_of_errors_is_given_up_after_300(self):
        # Each error is reported up to 300; the next one is reported as too
        # many errors and the rest of the file is not read.
        for n in (300, 301):
            with self.subTest(errors=n):
                p = self.write_options(b"verb\n" * n + b"batch\n" + b"verb\n" * 3)
                r = self.run_srlm("--batch", *END)
                reports = ["srlm: %s:%d: invalid option" % (p, i + 1) for i in range(300)]
                if n == 300:
                    reports.append("srlm: %s:302: too many errors" % p)
                else:
                    reports.append("srlm: %s:301: too many errors" % p)
                self.check(r, rc=2, out=b"", err=reports)
        p = self.write_options(b"verb\n" * 300 + b"batch\n" * 3)
        r = self.run_srlm("--batch", *END)
        self.check(r, rc=2, out=b"",
                   err=["srlm: %s:%d: invalid option" % (p, i + 1) for i in range(300)])
        # Random octets without end stop as well.
        r = self.run_srlm("--batch", "--options", "/dev/urandom", *END, timeout=60)
        self.assertEqual(r.rc, 2, r)
        self.assertRegex(r.err_lines[-1],
                         r"^srlm: /dev/urandom:\d+: (too many errors|option file too long)$")
        self.assertLessEqual(len(r.err_lines), 301)

    def test_very_long_argument(self):
        self.write_options(b"comment " + b"x" * 1000000 + b"\nbatch\n")
        r = self.run_srlm(*END)
        self.check(r, rc=2, out=b"", err=[END_LINE])


if __name__ == "__main__":
    srlmtest.main()
