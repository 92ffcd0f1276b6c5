"""Extension modules loaded for real: the sha2 and rsa modules built beside
the program, registered by absolute path from a private copy, fill the
registries (--version, --print-md against Python's hashlib); and the
loader's refusals: a module file or its directory that others may write,
a file that is no shared object, a shared object without the enumerator, a
module that refuses the program's callback table, a missing file, a second
module offering the same digests, and any module while the program runs
set-user-ID or set-group-ID. A refused or unusable module leaves the
registries as they are, never a crash."""

import hashlib
import os
import re
import shutil
import stat
import subprocess

import srlmtest

BUILD = os.environ.get("SRLM_BUILD_DIR", os.path.join(srlmtest.SOURCE_DIR, "build"))

ALGORITHMS_WITH_MODULES = (b"Cipher: 3DES, CAST5, BLOWFISH, BLOWFISH160\n"
                           b"Pubkey: RSA, RSA-E, RSA-S, ELG-E, DSA, ELG\n"
                           b"Hash: MD5, SHA1, RIPEMD160, SHA256, SHA384, SHA512, SHA224\n")


def grouped(digest):
    """A digest as --print-md prints one that is not 20 or 24 bytes long:
    single bytes, with a second blank before every eighth."""
    h = digest.hex().upper()
    out = ""
    for i in range(len(digest)):
        if i:
            out += "  " if i % 8 == 0 else " "
        out += h[2 * i:2 * i + 2]
    return out.encode()


class ModuleTest(srlmtest.TestCase):

    def modules(self, names=("sha2", "rsa"), mode=0o755, dirmode=0o755):
        """Copies built modules into a private directory of the test."""
        d = self.path("modules")
        os.makedirs(d, exist_ok=True)
        paths = []
        for name in names:
            src = os.path.join(BUILD, name)
            if not os.path.exists(src):
                src = os.path.join(BUILD, "tests", "modules", name)
            dst = os.path.join(d, name)
            shutil.copyfile(src, dst)
            os.chmod(dst, mode)
            paths.append(dst)
        os.chmod(d, dirmode)
        return paths

    @staticmethod
    def load(*paths):
        words = []
        for p in paths:
            words += ["--load-extension", p]
        return words

    def test_version_lists_the_algorithms_of_the_modules(self):
        r = self.run_srlm("--batch", *self.load(*self.modules()), "--version")
        self.check(r, rc=0, err=[])
        self.assertTrue(r.out.endswith(b"\nSupported algorithms:\n" + ALGORITHMS_WITH_MODULES), r)

    def test_print_md_with_each_digest_of_the_module(self):
        data = os.urandom(70001)
        f = self.write_file("data", data)
        sha2 = self.modules(["sha2"])
        for name, py in (("SHA256", "sha256"), ("sha384", "sha384"), ("SHA512", "sha512"),
                         ("Sha224", "sha224")):
            with self.subTest(name=name):
                r = self.run_srlm("--batch", *self.load(*sha2), "--print-md", name, f)
                want = grouped(hashlib.new(py, data).digest())
                self.check(r, rc=0, err=[], out=f.encode() + b": " + want + b"\n")
                r = self.run_srlm("--batch", *self.load(*sha2), "--print-md", name, stdin=b"abc")
                self.check(r, rc=0, err=[], out=grouped(hashlib.new(py, b"abc").digest()) + b"\n")

    def test_verbose_names_what_was_loaded(self):
        sha2, rsa = self.modules()
        r = self.run_srlm("--batch", "-vv", *self.load(sha2, rsa), "--print-md", "SHA256",
                          stdin=b"")
        self.check(r, rc=0)
        loaded = [l for l in r.err_lines if "loaded" in l]
        # A module registered later goes ahead of those before it (after the
        # internal ones); the random pool's look-up loads them first.
        self.assertEqual(loaded, ["srlm: %s: extension loaded" % rsa,
                                  "srlm: %s: extension loaded" % sha2,
                                  "srlm: loaded digest 8", "srlm: loaded digest 9",
                                  "srlm: loaded digest 10", "srlm: loaded digest 11"], r)

    def test_random_pool_keeps_the_internal_gatherer(self):
        # Modules offering no gatherer leave the kernel source in use: no
        # warning about an insecure generator.
        r = self.run_srlm("--batch", *self.load(*self.modules()), "--gen-prime", "64",
                          stdin=b"")
        self.check(r, rc=0)
        self.assertFalse(any("insecure" in l for l in r.err_lines), r)

    def refused(self, path, why):
        return "srlm: %s: extension refused: %s" % (path, why)

    def test_files_and_directories_others_may_write_are_refused(self):
        cases = [
            (0o777, 0o755, "writable by others than its owner"),
            (0o757, 0o755, "writable by others than its owner"),
            (0o775, 0o755, "writable by others than its owner"),
            (0o755, 0o777, "its directory is writable by others than its owner"),
            (0o755, 0o775, "its directory is writable by others than its owner"),
            # Others may write the directory but not replace the file in it
            # (the sticky bit): still refused, no exception on a guess.
            (0o755, 0o1777, "its directory is writable by others than its owner"),
        ]
        for mode, dirmode, why in cases:
            with self.subTest(mode=oct(mode), dirmode=oct(dirmode)):
                (sha2,) = self.modules(["sha2"], mode=mode, dirmode=dirmode)
                r = self.run_srlm("--batch", *self.load(sha2), "--print-md", "SHA256",
                                  stdin=b"")
                self.check(r, rc=2, out=b"", err=[self.refused(sha2, why),
                                                  "srlm: invalid hash algorithm `SHA256'"])
                # The registries hold the built-ins only.
                r = self.run_srlm("--batch", *self.load(sha2), "--print-md", "SHA1", stdin=b"")
                self.check(r, rc=2, err=[self.refused(sha2, why)])
                os.chmod(os.path.dirname(sha2), 0o755)

    def test_a_link_is_judged_by_the_file_it_leads_to(self):
        (sha2,) = self.modules(["sha2"])
        open_dir = self.path("open")
        os.mkdir(open_dir)
        os.chmod(open_dir, 0o777)
        link = os.path.join(open_dir, "sha2-link")
        os.symlink(sha2, link)
        r = self.run_srlm("--batch", *self.load(link), "--print-md", "SHA256", stdin=b"abc")
        self.check(r, rc=0, err=[], out=grouped(hashlib.sha256(b"abc").digest()) + b"\n")
        # A link in a safe directory to a file in an unsafe one.
        exposed = os.path.join(open_dir, "sha2")
        shutil.copyfile(sha2, exposed)
        os.chmod(exposed, 0o755)
        link2 = self.path("modules", "exposed-link")
        os.symlink(exposed, link2)
        r = self.run_srlm("--batch", *self.load(link2), "--print-md", "SHA256", stdin=b"abc")
        self.check(r, rc=2, out=b"", err=[
            "srlm: %s: extension refused: its directory is writable by others than its owner"
            % link2, "srlm: invalid hash algorithm `SHA256'"])

    def test_unusable_files_are_skipped_and_noted_with_verbose(self):
        (noenum, refuse) = self.modules(["noenum", "refuse"])
        text = self.write_file("modules/text", b"not a shared object\n", mode=0o755)
        empty = self.write_file("modules/empty", b"", mode=0o755)
        missing = self.path("modules", "missing")
        directory = self.path("modules", "dir")
        os.mkdir(directory)
        cases = [
            (text, re.compile(r"^srlm: %s: can't load extension: .+$" % re.escape(text))),
            (empty, re.compile(r"^srlm: %s: can't load extension: .+$" % re.escape(empty))),
            (noenum, "srlm: %s: can't load extension: no srl_extension_enum in the module"
             % noenum),
            (refuse, "srlm: %s: can't load extension: the module refused to connect" % refuse),
            (missing, "srlm: %s: can't load extension: No such file or directory" % missing),
            (directory, "srlm: %s: can't load extension: not a regular file" % directory),
        ]
        for path, note in cases:
            with self.subTest(path=os.path.basename(path)):
                # Without --verbose the module is skipped in silence, as on a
                # platform without dynamic loading.
                r = self.run_srlm("--batch", *self.load(path), "--print-md", "SHA1", stdin=b"")
                self.check(r, rc=0, err=[])
                r = self.run_srlm("--batch", "-v", *self.load(path), "--print-md", "SHA256",
                                  stdin=b"")
                self.assertEqual(r.rc, 2, r)
                self.assertEqual(len(r.err_lines), 2, r)
                if isinstance(note, str):
                    self.assertEqual(r.err_lines[0], note, r)
                else:
                    self.assertRegex(r.err_lines[0], note)
                self.assertEqual(r.err_lines[1], "srlm: invalid hash algorithm `SHA256'", r)
        # The note comes once: a module that failed is not tried again by
        # the next registry.
        r = self.run_srlm("--batch", "-v", *self.load(noenum), "--version")
        self.check(r, rc=0, err=["srlm: %s: can't load extension: no srl_extension_enum in the "
                                 "module" % noenum])

    def test_a_module_registered_twice_or_offering_loaded_digests(self):
        (sha2,) = self.modules(["sha2"])
        copy = self.path("modules", "sha2-copy")
        shutil.copyfile(sha2, copy)
        os.chmod(copy, 0o755)
        want = grouped(hashlib.sha512(b"abc").digest()) + b"\n"
        r = self.run_srlm("--batch", *self.load(sha2, sha2), "--print-md", "SHA512", stdin=b"abc")
        self.check(r, rc=0, out=want, err=["srlm: extension `%s' already registered" % sha2])
        r = self.run_srlm("--batch", *self.load(sha2, copy), "--print-md", "SHA512", stdin=b"abc")
        self.check(r, rc=0, out=want, err=["srlm: skipping digest %d: already loaded" % n
                                           for n in (8, 9, 10, 11)])

    def test_no_module_loads_in_a_set_id_program(self):
        if os.getuid() != 0:
            self.skipTest("needs root to make a set-user-ID copy owned by another user")
        bindir = self.path("bin")
        os.mkdir(bindir)
        os.chmod(bindir, 0o755)
        if os.statvfs(bindir).f_flag & os.ST_NOSUID:
            self.skipTest("the test directory is mounted nosuid")
        (sha2,) = self.modules(["sha2"])
        for bit, who in ((stat.S_ISUID, 65534), (stat.S_ISGID, 65534)):
            with self.subTest(bit=oct(bit)):
                prog = os.path.join(bindir, "srlm-setid")
                shutil.copyfile(srlmtest.SRLM, prog)
                if bit == stat.S_ISUID:
                    os.chown(prog, who, -1)
                else:
                    os.chown(prog, -1, who)
                os.chmod(prog, 0o755 | bit)
                proc = subprocess.run([prog, "--batch", *self.load(sha2), "--print-md", "SHA256"],
                                      input=b"", capture_output=True, env=self.env(),
                                      cwd=self.tmp, timeout=120)
                err = proc.stderr.decode().splitlines()
                self.assertEqual(proc.returncode, 2, proc)
                self.assertEqual(err, ["srlm: %s: extension refused: the program runs "
                                       "set-user-ID or set-group-ID" % sha2,
                                       "srlm: invalid hash algorithm `SHA256'"], proc)
                os.unlink(prog)


if __name__ == "__main__":
    srlmtest.main()
