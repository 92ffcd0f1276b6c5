"""Checks of the settings after parsing: algorithm names, range checks and
notes. Every check is made and reported before the run stops with exit
code 2; notes do not stop it."""

import os

import srlmtest

END = ["--dearmor", "a", "b"]
END_LINE = "usage: srlm [options] --dearmor [file]"


class SettingsChecksTest(srlmtest.TestCase):
    def test_range_checks(self):
        cases = [
            (["--compress-algo", "3"], ["srlm: compress algorithm must be in range 1..2"]),
            (["--compress-algo", "0"], ["srlm: compress algorithm must be in range 1..2"]),
            (["--completes-needed", "0"], ["srlm: completes-needed must be greater than 0"]),
            (["--marginals-needed", "1"], ["srlm: marginals-needed must be greater than 1"]),
            (["--max-cert-depth", "0"], ["srlm: max-cert-depth must be in range 1 to 255"]),
            (["--max-cert-depth", "256"], ["srlm: max-cert-depth must be in range 1 to 255"]),
            (["--s2k-mode", "2"], ["srlm: invalid S2K mode; must be 0, 1 or 3"]),
            (["--s2k-mode", "-1"], ["srlm: invalid S2K mode; must be 0, 1 or 3"]),
        ]
        for words, lines in cases:
            with self.subTest(words=words):
                r = self.run_srlm("--batch", *words, *END)
                self.check(r, rc=2, out=b"", err=lines)

    def test_values_at_the_limits_pass(self):
        words = ["--compress-algo", "1", "--completes-needed", "1", "--marginals-needed", "2",
                 "--max-cert-depth", "255", "--s2k-mode", "3"]
        r = self.run_srlm("--batch", *words, *END)
        self.check(r, rc=2, out=b"", err=[END_LINE])
        r = self.run_srlm("--batch", "--compress-algo", "2", "--max-cert-depth", "1", *END)
        self.check(r, rc=2, out=b"", err=[END_LINE])

    def test_all_problems_are_reported_in_order(self):
        words = ["--s2k-digest-algo", "nosuch-digest", "--s2k-cipher-algo", "nosuch-cipher",
                 "--compress-algo", "7", "--completes-needed", "-1", "--marginals-needed", "0",
                 "--max-cert-depth", "1000", "--s2k-mode", "9"]
        r = self.run_srlm(*words, *END)
        # The greeting comes before the checks; nothing runs after them.
        self.check(r, rc=2, out=b"", err=srlmtest.GREETING + [
            "srlm: selected cipher algorithm is invalid",
            "srlm: selected digest algorithm is invalid",
            "srlm: compress algorithm must be in range 1..2",
            "srlm: completes-needed must be greater than 0",
            "srlm: marginals-needed must be greater than 1",
            "srlm: max-cert-depth must be in range 1 to 255",
            "srlm: invalid S2K mode; must be 0, 1 or 3",
        ])

    def test_checks_apply_to_values_from_the_option_file(self):
        self.write_file(os.path.join(self.sarlohome, "options"),
                        "batch\ncompress-algo 3\ns2k-mode 0\n")
        r = self.run_srlm(*END)
        self.check(r, rc=2, out=b"", err=[
            "srlm: compress algorithm must be in range 1..2",
            "srlm: NOTE: simple S2K mode (0) is strongly discouraged",
        ])

    def test_simple_s2k_mode_is_only_a_note(self):
        r = self.run_srlm("--batch", "--s2k-mode", "0", *END)
        self.check(r, rc=2, out=b"", err=[
            "srlm: NOTE: simple S2K mode (0) is strongly discouraged", END_LINE])

    def test_notes_and_accepted_settings_keep_exit_code_0(self):
        # --print-md is a command that succeeds without keys; its output is
        # checked where it is built.
        cases = [
            (["--s2k-mode", "0"], ["srlm: NOTE: simple S2K mode (0) is strongly discouraged"]),
            (["--charset", "koi8-r"], []),
            (["-vv", "--no-verbose"], []),
            (["--debug", "0x0"], ["srlm: NOTE: no default option file `%s/options'"
                                  % self.sarlohome]),
            (["--no-options", "--debug", "0"], []),
            (["--cipher-algo", "x", "--digest-algo", "y", "--no-secmem-warning"], []),
        ]
        for words, lines in cases:
            with self.subTest(words=words):
                r = self.run_srlm("--batch", *words, "--print-md", "md5", "/dev/null")
                self.check(r, rc=0, err=lines)
                self.assertNotEqual(r.out, b"", r)

    def test_released_version_gives_no_development_note(self):
        r = self.run_srlm("--batch", *END)
        self.check(r, rc=2, out=b"", err=[END_LINE])

    def test_errors_while_parsing_stop_before_the_greeting(self):
        cases = [
            (["--charset", "no-such-set"], ["srlm: no-such-set is not a valid character set"]),
            (["--run-as-shm-coprocess", "0"],
             ["srlm: shared memory coprocessing is not available"]),
            (["--list-keys", "--export"], ["srlm: conflicting commands"]),
        ]
        for words, lines in cases:
            with self.subTest(words=words):
                r = self.run_srlm(*words, *END)
                self.check(r, rc=2, out=b"", err=lines)

    def test_default_character_set_is_accepted(self):
        for name in ("iso-8859-1", "ISO-8859-1"):
            r = self.run_srlm("--batch", "--charset", name, *END)
            self.check(r, rc=2, out=b"", err=[END_LINE])


if __name__ == "__main__":
    srlmtest.main()
