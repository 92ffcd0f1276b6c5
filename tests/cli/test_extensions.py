"""--load-extension: how a module's name is made into a path, the hint in
parentheses, the message for a second registration of the same file, and
that a module which cannot be loaded leaves the registries as they are."""

import srlmtest

ALGORITHMS = (b"Cipher: 3DES, CAST5, BLOWFISH, BLOWFISH160\n"
              b"Pubkey: ELG-E, DSA, ELG\n"
              b"Hash: MD5, SHA1, RIPEMD160\n")


def twice(*names):
    """The words that register each name."""
    words = []
    for name in names:
        words += ["--load-extension", name]
    return words


class ExtensionTest(srlmtest.TestCase):
    def test_second_registrations_are_reported_once_each(self):
        # (first name, second name, the path both stand for)
        cases = [
            ("tiger", "tiger", "/usr/local/lib/sarlo/tiger"),
            # The hint is cut off the name before names are compared.
            ("foo(bar)", "foo", "/usr/local/lib/sarlo/foo"),
            ("rmd(fast)", "rmd(slow)", "/usr/local/lib/sarlo/rmd"),
            ("/abs/z", "/abs/z", "/abs/z"),
            ("/usr/local/lib/sarlo/x", "x", "/usr/local/lib/sarlo/x"),
            # A name with a slash elsewhere is the user's file name.
            ("~/mods/m", self.home + "/mods/m", self.home + "/mods/m"),
        ]
        for first, second, path in cases:
            with self.subTest(first=first, second=second):
                r = self.run_srlm("--batch", *twice(first, second), "--print-md", "MD5",
                                  stdin=b"")
                self.check(r, rc=0, out=b"D4 1D 8C D9 8F 00 B2 04  E9 80 09 98 EC F8 42 7E\n",
                           err=["srlm: extension `%s' already registered" % path])

    def test_different_files_are_all_registered(self):
        r = self.run_srlm("--batch", *twice("tiger", "/usr/local/lib/sarlo/tiger2", "twofish",
                                            "./tiger"), "--print-md", "MD5", stdin=b"")
        self.check(r, rc=0, err=[])

    def test_modules_that_cannot_load_change_no_registry(self):
        r = self.run_srlm("--batch", *twice("tiger", "twofish", "rsa"), "--version")
        self.check(r, rc=0, err=[])
        self.assertTrue(r.out.endswith(b"\nSupported algorithms:\n" + ALGORITHMS), r)
        for command in (["--print-md", "TIGER"], ["--print-md", "tiger"]):
            r = self.run_srlm("--batch", *twice("tiger"), *command, stdin=b"")
            self.check(r, rc=2, out=b"", err=["srlm: invalid hash algorithm `%s'" % command[1]])
        r = self.run_srlm("--batch", *twice("tiger"), "--print-mds", stdin=b"abc")
        self.check(r, rc=0, err=[])
        self.assertEqual([line.split(b"=")[0] for line in r.out.splitlines()],
                         [b"   MD5 ", b"  SHA1 ", b"RMD160 "])


if __name__ == "__main__":
    srlmtest.main()
