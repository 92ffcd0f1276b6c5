"""Alias lines of option files: "alias NAME VALUE" makes NAME, used as the
keyword of a later option-file line, stand for VALUE (a keyword with an
optional argument), with the line's own argument appended."""

import os
import subprocess

import srlmtest

END = ["--dearmor", "a", "b"]
END_LINE = "usage: srlm [options] --dearmor [file]"


class AliasTest(srlmtest.TestCase):
    def options(self, text):
        return self.write_file(os.path.join(self.sarlohome, "options"), text)

    def test_alias_expands_to_its_value(self):
        self.options("alias quiet-start batch\n"
                     "alias zlib compress-algo 3\n"
                     "quiet-start\n"
                     "zlib\n")
        r = self.run_srlm(*END)
        self.check(r, rc=2, out=b"", err=["srlm: compress algorithm must be in range 1..2"])

    def test_argument_of_the_line_is_appended(self):
        self.options("batch\nalias algo compress-algo\nalgo 3\n")
        r = self.run_srlm(*END)
        self.check(r, rc=2, out=b"", err=["srlm: compress algorithm must be in range 1..2"])

    def test_long_definitions_and_the_rest_of_the_file(self):
        # Definitions of any length are stored and reading goes on after
        # them (the last line proves it).
        long_name = "c" * 150
        self.options("batch\n"
                     "alias short s2k-cipher-algo x\n"
                     "alias long s2k-cipher-algo %s\n"
                     "long\n"
                     "s2k-mode 0\n" % long_name)
        r = self.run_srlm(*END)
        self.check(r, rc=2, out=b"", err=[
            "srlm: selected cipher algorithm is invalid",
            "srlm: NOTE: simple S2K mode (0) is strongly discouraged",
        ])

    def test_an_alias_used_again_and_again_costs_no_copy_per_use(self):
        # A 1 MB value used a thousand times: its value counts as text of
        # the file each time, so the file is given up once that passes
        # 4 MiB (at its fifth line), and memory stays near the file's size.
        path = self.options("alias big comment " + "x" * 1000000 + "\n" + "big\n" * 1000)
        argv = [srlmtest.SRLM, "--batch", *END]
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=self.env(), cwd=self.tmp,
                                start_new_session=True)
        out = proc.stdout.read()
        err = proc.stderr.read()
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        proc.stdout.close()
        proc.stderr.close()
        self.assertEqual((proc.returncode, out), (2, b""))
        self.assertEqual(err.decode().splitlines(),
                         ["srlm: %s:5: option file too long" % path])
        # (A copy per use took a gigabyte.)
        self.assertLess(usage.ru_maxrss, 256 * 1024)
        # Within the bound each use is applied and freed once the next
        # replaces it: four uses of a 0.8 MB value are read whole.
        path = self.options("alias big comment " + "y" * 800000 + "\n" + "big\n" * 4 +
                            "verb\n")
        r = self.run_srlm("--batch", *END)
        self.check(r, rc=2, out=b"", err=["srlm: %s:6: invalid option" % path])

    def test_invalid_definitions(self):
        p = self.options("batch\n"
                         "alias\n"
                         "alias lonely\n"
                         "alias batch no-batch\n"
                         "alias x no-such-keyword\n"
                         "alias y x\n"
                         "alias alias batch\n"
                         "alias ok batch\n"
                         "ok argument\n")
        r = self.run_srlm(*END)
        self.check(r, rc=2, out=b"", err=[
            "srlm: %s:2: invalid alias definition" % p,
            "srlm: %s:3: invalid alias definition" % p,
            "srlm: %s:4: invalid alias definition" % p,
            "srlm: %s:5: invalid alias definition" % p,
            "srlm: %s:6: invalid alias definition" % p,
            "srlm: %s:7: invalid alias definition" % p,
            "srlm: %s:9: argument not expected" % p,
        ])

    def test_alias_is_known_after_its_definition_only(self):
        p = self.options("batch\nnow\nalias now compress-algo 9\nnow\n")
        r = self.run_srlm(*END)
        self.check(r, rc=2, out=b"", err=["srlm: %s:2: invalid option" % p])

    def test_aliases_carry_into_an_options_file_but_not_to_the_command_line(self):
        self.options("batch\nalias algo compress-algo\n")
        extra = self.write_file("extra", "algo 3\n")
        r = self.run_srlm("--options", extra, *END)
        # --options replaces the default file, so "algo" is unknown there.
        self.check(r, rc=2, out=b"", err=["srlm: %s:1: invalid option" % extra])
        both = self.write_file("both", "alias algo compress-algo\n")
        r = self.run_srlm("--batch", "--options", both, "--options", extra, *END)
        self.check(r, rc=2, out=b"", err=["srlm: compress algorithm must be in range 1..2"])
        r = self.run_srlm("--batch", "--options", both, "--algo", "3", *END)
        self.check(r, rc=2, out=b"", err=['srlm: Invalid option "--algo"'])


if __name__ == "__main__":
    srlmtest.main()
