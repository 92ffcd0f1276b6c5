"""--export, --export-all and --export-secret-keys: round trips through peers
(sq, pgpdump) and back into a new home, armor, the order of names, the
exportable-signature rule, nothing exported, and the output file: a secret
export readable by its owner only, and an export that fails (nothing to
export, a full disk) leaving no file, or the file it was to replace, as it
was."""

import os
import resource
import shutil
import signal
import subprocess

import keyringtest as K
import srlmtest

DATA = os.path.join(srlmtest.TEST_DATA, "import")
SHARED = os.path.join(srlmtest.TEST_DATA, "shared", "keys")
KEYS = os.path.join(srlmtest.TEST_DATA, "keys")


def data(name):
    return K.read(os.path.join(DATA, name))


class ExportTest(K.KeyringTestCase):

    def setUp(self):
        super().setUp()
        self.ring_path = self.home_file("pubring.srl")

    def fill(self, *octets):
        self.write_file(self.ring_path, b"".join(octets))

    def export(self, *words, env=None):
        return self.run_srlm("--batch", *words, env=env)

    def test_round_trip_through_peers_and_a_new_home(self):
        sources = [K.read(os.path.join(SHARED, "pubring.pgp")), K.read(os.path.join(KEYS, "pubring.pgp")),
                   K.read(os.path.join(srlmtest.TEST_DATA, "pgpy", "pgpy-dsa.pub.pgp")),
                   data("walter.pgp"), data("ursula.pgp")]
        for i, src in enumerate(sources):
            self.check(self.run_srlm("--batch", "--import", self.put_file("src%d" % i, src)), rc=0)
        ring = K.read(self.ring_path)
        r = self.export("--export")
        self.check(r, rc=0, err=[])
        self.assertEqual(r.out, ring)
        path = self.write_file("export.pgp", r.out)
        # Both peers read every key.
        p = subprocess.run(["sq", "inspect", path], capture_output=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn(b"OpenPGP Keyring", p.stdout)
        p = subprocess.run(["sq", "keyring", "list", path], capture_output=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(len(p.stdout.splitlines()), len(K.keyblocks(ring)))
        p = subprocess.run(["pgpdump", path], capture_output=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout.count(b"Public Key Packet"), len(K.keyblocks(ring)))
        # Imported into a new home, the export gives the same keyring.
        self.remove_home()
        os.mkdir(self.sarlohome, 0o700)
        r = self.run_srlm("--batch", "--quiet", "--import", path)
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(K.read(self.ring_path), ring)

    def put_file(self, name, octets):
        return self.write_file(name, octets)

    def test_armor_and_the_order_of_names(self):
        self.fill(data("ursula.pgp"), data("victor.pgp"), data("zack.pgp"))
        # The names are taken in the reverse order of the command line.
        r = self.export("--export", "Ursula", "Zack")
        self.check(r, rc=0, err=[])
        self.assertEqual(r.out, data("zack.pgp") + data("ursula.pgp"))
        r = self.export("--armor", "--export", "Ursula", "Zack")
        self.check(r, rc=0, err=[])
        self.assertTrue(r.out.startswith(b"-----BEGIN PGP PUBLIC KEY BLOCK-----\n"), r)
        self.assertTrue(r.out.endswith(b"-----END PGP PUBLIC KEY BLOCK-----\n"), r)
        kind, binary = K.pgplib.dearmor(r.out)
        self.assertEqual(binary, data("zack.pgp") + data("ursula.pgp"))

    def test_exportable_rule_and_export_all(self):
        oscar = K.read(os.path.join(KEYS, "v3-rsa-oscar.pgp"))
        self.fill(data("ursula-local-cert.pgp"), oscar)
        full = K.bodies(data("ursula-local-cert.pgp"))
        # The certification marked as not exportable stays behind (the fifth
        # packet); the one marked exportable goes.
        r = self.export("--export")
        self.check(r, rc=0, err=["srlm: key 28DBAC91: not a rfc2440 key - skipped"])
        self.assertEqual(K.bodies(r.out), full[:4] + full[5:])
        r = self.export("--export-all")
        self.check(r, rc=0, err=[])
        self.assertEqual(K.bodies(r.out), full[:4] + full[5:] + K.bodies(oscar))

    def test_nothing_exported_leaves_no_file(self):
        self.fill(data("zack.pgp"))
        out = self.path("out.pgp")
        r = self.export("-o", out, "--export", "nobody")
        self.check(r, rc=2, out=b"", err=["srlm: nobody: user not found: public key not found",
                                           "srlm: WARNING: nothing exported"])
        self.assertFalse(os.path.exists(out))
        r = self.export("-o", out, "--export-secret-keys")
        self.check(r, rc=0, out=b"", err=["srlm: WARNING: nothing exported"])
        self.assertFalse(os.path.exists(out))
        # A file that was there stays as it was.
        self.write_file(out, b"old contents")
        r = self.export("--yes", "-o", out, "--export", "nobody")
        self.assertEqual(r.rc, 2, r)
        self.assertEqual(K.read(out), b"old contents")
        self.assertEqual(sorted(os.listdir(self.tmp)), sorted(["home", "sarlo", "out.pgp"]))

    def test_secret_export_is_for_the_owner_only(self):
        sec = K.read(os.path.join(KEYS, "secring.pgp"))
        self.write_file(self.home_file("secring.srl"), sec, mode=0o600)
        self.fill(K.read(os.path.join(KEYS, "pubring.pgp")))
        self.check(self.run_srlm("--batch", "--update-trustdb"), rc=0)
        out = self.path("sec.pgp")
        # (The trust database notes at start-up that one key has no
        # passphrase.)
        note = ["srlm: NOTE: secret key D7EE7BD6 is NOT protected."]
        with srlmtest.umask(0o022):
            r = self.export("-o", out, "--export-secret-keys")
        self.check(r, rc=0, err=note)
        self.assertEqual(K.read(out), sec)
        self.assertEqual(srlmtest.mode_of(out), 0o600)
        # Also over a file that was readable by all.
        self.write_file(out, b"x", mode=0o644)
        r = self.export("--yes", "-a", "-o", out, "--export-secret-keys", "Alice")
        self.check(r, rc=0, err=note)
        self.assertEqual(srlmtest.mode_of(out), 0o600)
        self.assertTrue(K.read(out).startswith(b"-----BEGIN PGP SECRET KEY BLOCK-----\n"))
        # A public export gets the mode of a new file.
        pub = self.path("pub.pgp")
        with srlmtest.umask(0o027):
            r = self.export("-o", pub, "--export", "Alice")
        self.check(r, rc=0, err=note)
        self.assertEqual(srlmtest.mode_of(pub), 0o640)

    def test_a_full_disk_leaves_no_partial_file(self):
        many = data("many.pgp")
        self.fill(many)
        out = self.path("out.pgp")
        limit = len(many) // 2

        def small_files():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        for before in (None, b"the old export"):
            with self.subTest(before=before):
                if before is None:
                    if os.path.exists(out):
                        os.unlink(out)
                else:
                    self.write_file(out, before)
                argv = [srlmtest.SRLM, "--batch", "--yes", "-o", out, "--export"]
                p = subprocess.run(argv, env=self.env(), cwd=self.tmp, capture_output=True,
                                   preexec_fn=small_files, start_new_session=True)
                self.assertEqual(p.returncode, 2, p)
                self.assertEqual(K.read(out) if os.path.exists(out) else None, before)
                self.assertEqual(sorted(os.listdir(self.tmp)),
                                 sorted(["home", "sarlo"] + (["out.pgp"] if before else [])))

    def test_compressed_export_imports_again(self):
        self.fill(data("ursula.pgp"), data("zack.pgp"))
        r = self.export("--compress-keys", "--export")
        self.check(r, rc=0, err=[])
        self.assertEqual([p.tag for p in K.pgplib.read_packets(r.out, depth=1)][:1], [8])
        path = self.write_file("z.pgp", r.out)
        self.fill()
        r = self.run_srlm("--batch", "--quiet", "--import", path)
        self.check(r, rc=0)
        self.assertEqual(K.bodies(K.read(self.ring_path)),
                         K.bodies(data("ursula.pgp") + data("zack.pgp")))


if __name__ == "__main__":
    srlmtest.main()
