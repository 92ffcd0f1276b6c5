"""Keyring registration: the names and prefixes a keyring may be given by,
the creation of the home directory and of the first keyrings, detection of
gdbm databases by their first four octets, and the failures with their
messages. Every run registers the keyrings, so --print-md stands in for any
command here."""

import os
import struct

import srlmtest

SKELETON = "/usr/local/share/sarlo/options.skel"




class RegisterTest(srlmtest.TestCase):

    def run_md(self, *opts, **kw):
        data = self.write_file("data", b"")
        return self.run_srlm("--batch", *opts, "--print-md", "md5", data, **kw)

    def home_file(self, name):
        return os.path.join(self.sarlohome, name)

    def test_existing_keyrings_are_registered_silently(self):
        r = self.run_md()
        self.check(r, rc=0, err=[])

    def test_first_run_creates_the_home_directory_and_keyrings(self):
        self.remove_home()
        dot = os.path.join(self.home, ".sarlo")
        with srlmtest.umask(0o022):
            r = self.run_md(env={"SARLOHOME": None})
        skeleton_line = ("srlm: %s/options: new options file created" % dot
                         if os.path.exists(SKELETON) else
                         "srlm: %s: can't open: No such file or directory" % SKELETON)
        self.check(r, rc=0 if os.path.exists(SKELETON) else 2, err=[
            "srlm: %s: directory created" % dot,
            skeleton_line,
            "srlm: %s/secring.srl: keyring created" % dot,
            "srlm: %s/pubring.srl: keyring created" % dot,
        ])
        self.assertEqual(srlmtest.mode_of(dot), 0o700)
        self.assertEqual(srlmtest.mode_of(os.path.join(dot, "secring.srl")), 0o600)
        self.assertEqual(srlmtest.mode_of(os.path.join(dot, "pubring.srl")), 0o644)
        for name in ("secring.srl", "pubring.srl"):
            self.assertEqual(self.read_file(os.path.join(dot, name)), b"")
        # The second run finds everything in place.
        self.check(self.run_md(env={"SARLOHOME": None}), rc=0, err=[])

    def test_secret_keyring_is_private_whatever_the_umask(self):
        self.remove_home()
        os.mkdir(self.sarlohome)
        with srlmtest.umask(0):
            r = self.run_md()
        self.check(r, rc=0, err=[
            "srlm: %s: keyring created" % self.home_file("secring.srl"),
            "srlm: %s: keyring created" % self.home_file("pubring.srl"),
        ])
        self.assertEqual(srlmtest.mode_of(self.home_file("secring.srl")), 0o600)
        self.assertEqual(srlmtest.mode_of(self.home_file("pubring.srl")), 0o666)

    def test_missing_home_directory_of_another_name_is_not_created(self):
        self.remove_home()
        r = self.run_md()
        self.check(r, rc=2, err=[
            "srlm: keyblock resource `%s': file open error" % self.home_file("secring.srl"),
            "srlm: keyblock resource `%s': file open error" % self.home_file("pubring.srl"),
        ])
        self.assertFalse(os.path.exists(self.sarlohome))

    def test_only_the_first_keyring_of_a_kind_is_created(self):
        r = self.run_md("--no-default-keyring", "--keyring", "a.srl", "--keyring", "b.srl",
                        "--secret-keyring", "s1", "--secret-keyring", "s2")
        self.check(r, rc=2, err=[
            "srlm: %s: keyring created" % self.home_file("s1"),
            "srlm: keyblock resource `%s': file open error" % self.home_file("s2"),
            "srlm: %s: keyring created" % self.home_file("a.srl"),
            "srlm: keyblock resource `%s': file open error" % self.home_file("b.srl"),
        ])
        self.assertEqual(srlmtest.mode_of(self.home_file("s1")), 0o600)
        # With the defaults registered first, a named missing keyring is
        # never the first of its kind.
        r = self.run_md("--keyring", "c.srl")
        self.check(r, rc=2, err=[
            "srlm: keyblock resource `%s': file open error" % self.home_file("c.srl")])

    def test_names_with_a_colon(self):
        # Longer than 11 characters with a colon but neither prefix: an
        # invalid URL; shorter ones are file names.
        cases = [
            ("abcdefghij:x", "invalid"),   # 12 characters
            ("C:/some/keys", "invalid"),   # a drive letter path of 12
            ("abcdefghi:x", "file"),       # 11 characters
            ("c:keys", "file"),
        ]
        for name, kind in cases:
            with self.subTest(name=name):
                r = self.run_md("--no-default-keyring", "--keyring", name)
                if kind == "invalid":
                    self.check(r, rc=2, err=["srlm: %s: invalid URL" % name,
                                             "srlm: keyblock resource `%s': general error" % name])
                else:
                    path = self.home_file(name)
                    self.check(r, rc=0, err=["srlm: %s: keyring created" % path])
                    self.assertTrue(os.path.isfile(path))

    def test_file_name_forms(self):
        other = self.path("elsewhere")
        os.mkdir(other)
        os.mkdir(os.path.join(self.home, "sub"))
        cases = [
            # (name given, file expected)
            ("sarlo-ring:ring1", self.home_file("ring1")),
            (os.path.join(other, "abs.srl"), os.path.join(other, "abs.srl")),
            ("sarlo-ring:" + os.path.join(other, "abs2"), os.path.join(other, "abs2")),
            ("~/sub/tilde.srl", os.path.join(self.home, "sub", "tilde.srl")),
        ]
        for name, path in cases:
            with self.subTest(name=name):
                r = self.run_md("--no-default-keyring", "--keyring", name)
                self.check(r, rc=0, err=["srlm: %s: keyring created" % path])
                self.assertEqual(self.read_file(path), b"")
        # A relative name with a directory part is taken from the current
        # directory.
        os.mkdir(self.path("cwd"))
        r = self.run_md("--no-default-keyring", "--keyring", "cwd/rel.srl")
        self.check(r, rc=0, err=["srlm: cwd/rel.srl: keyring created"])
        self.assertTrue(os.path.isfile(self.path("cwd", "rel.srl")))

    def test_gdbm_prefix_creates_a_database(self):
        import dbm.gnu
        r = self.run_md("--no-default-keyring", "--keyring", "sarlo-gdbm:pub.gdbm")
        self.check(r, rc=0, err=[])
        path = self.home_file("pub.gdbm")
        # An independent reader of gdbm files opens it as an empty database.
        with dbm.gnu.open(path, "r") as db:
            self.assertEqual(db.keys(), [])
        # Detected again without the prefix; a missing one is not created
        # unless it is the first of its kind.
        self.check(self.run_md("--keyring", "pub.gdbm"), rc=0, err=[])
        r = self.run_md("--keyring", "sarlo-gdbm:none.gdbm")
        self.assertEqual(r.rc, 2, r)
        self.assertEqual(r.err_lines[-1], "srlm: keyblock resource `%s': file open error"
                         % self.home_file("none.gdbm"))
        self.assertRegex(r.err_lines[0], r"^srlm: %s: can't open gdbm file: "
                         % self.home_file("none.gdbm"))
        self.assertFalse(os.path.exists(self.home_file("none.gdbm")))

    def test_gdbm_magic_of_the_other_byte_order(self):
        # The magic numbers of gdbm files; each in the other byte order
        # than this machine's is refused.
        native = "<" if struct.pack("=I", 1) == struct.pack("<I", 1) else ">"
        other = ">" if native == "<" else "<"
        for magic in (0x13579ACE, 0x13579ACD, 0x13579ACF, 0x13579AD0, 0x13579AD1):
            with self.subTest(magic=hex(magic)):
                path = self.write_file("swapped.db", struct.pack(other + "I", magic) + bytes(60))
                r = self.run_md("--keyring", path)
                self.check(r, rc=2, err=["srlm: %s: endianess does not match" % path,
                                         "srlm: %s: unknown resource type" % path,
                                         "srlm: keyblock resource `%s': general error" % path])

    def test_short_or_foreign_files_are_keyring_files(self):
        # Fewer than four octets, or four that are no gdbm magic: a keyring
        # file (registering it changes nothing).
        for data in (b"", b"\xce\x9a\x57", b"\x99\x01\xa2\x04", struct.pack("=I", 0x13579AD2)):
            with self.subTest(data=data):
                path = self.write_file("ring", data)
                self.check(self.run_md("--keyring", path), rc=0, err=[])
                self.assertEqual(self.read_file(path), data)

    def test_resource_limit(self):
        names = ["k%d" % i for i in range(1, 11)]
        for n in names[:9]:
            self.write_file(self.home_file(n), b"")
        opts = []
        for n in names:
            opts += ["--keyring", n]
        # secring.srl and k1 .. k9 fill the table of ten.
        r = self.run_md("--no-default-keyring", *opts)
        self.check(r, rc=2, err=[
            "srlm: keyblock resource `%s': resource limit" % self.home_file("k10")])

    def test_unreadable_existing_keyring_is_never_truncated(self):
        if os.getuid() != 0:
            self.skipTest("needs root to hand the files to another user")
        # A keyring the user may write but not read: it cannot be opened,
        # and creating it anew would destroy it.
        path = self.home_file("secring.srl")
        self.write_file(path, b"secret keys", mode=0o200)
        os.chown(self.sarlohome, 65534, 65534)
        os.chown(path, 65534, 65534)
        os.chown(self.home_file("pubring.srl"), 65534, 65534)
        r = self.run_srlm_unprivileged("--batch", "--print-md", "md5", "/dev/null")
        self.check(r, rc=2, err=[
            "srlm: %s: can't create keyring: File exists" % path,
            "srlm: keyblock resource `%s': file create error" % path])
        os.chmod(path, 0o600)
        self.assertEqual(self.read_file(path), b"secret keys")


if __name__ == "__main__":
    srlmtest.main()
