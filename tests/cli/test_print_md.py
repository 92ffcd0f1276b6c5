"""--print-md and --print-mds through the program: labels, the grouping of
the digests, standard input, the per-file errors and the exit code; and the
"Hash:" line of --version."""

import hashlib
import os
import random
import stat
import subprocess

import srlmtest

# Published digests of the empty string (RFC 1321, FIPS 180-1, RIPEMD-160
# paper) as the program groups them.
MD5_EMPTY = b"D4 1D 8C D9 8F 00 B2 04  E9 80 09 98 EC F8 42 7E"
SHA1_EMPTY = b"DA39 A3EE 5E6B 4B0D 3255  BFEF 9560 1890 AFD8 0709"
RMD_EMPTY = b"9C11 85A5 C5E9 FC54 6128  0897 7EE8 F548 B225 8D31"


def grouped(digest):
    """Groups a digest the way the program prints it: 16 bytes as two runs
    of eight single bytes, 20 bytes as two runs of five byte pairs."""
    h = digest.hex().upper()
    if len(digest) == 20:
        groups = [h[i:i + 4] for i in range(0, 40, 4)]
        return (" ".join(groups[:5]) + "  " + " ".join(groups[5:])).encode()
    assert len(digest) == 16
    groups = [h[i:i + 2] for i in range(0, 32, 2)]
    return (" ".join(groups[:8]) + "  " + " ".join(groups[8:])).encode()


def oracle(data):
    return {
        "MD5": grouped(hashlib.md5(data).digest()),
        "SHA1": grouped(hashlib.sha1(data).digest()),
        "RIPEMD160": grouped(hashlib.new("ripemd160", data).digest()),
    }


class PrintMdTest(srlmtest.TestCase):
    def test_print_mds_of_an_empty_file(self):
        f = self.write_file("empty", b"")
        r = self.run_srlm("--batch", "--print-mds", f)
        lab = f.encode() + b": "
        self.check(r, rc=0, err=[], out=lab + b"   MD5 = " + MD5_EMPTY + b"\n" +
                   lab + b"  SHA1 = " + SHA1_EMPTY + b"\n" +
                   lab + b"RMD160 = " + RMD_EMPTY + b"\n")

    def test_print_mds_of_standard_input(self):
        r = self.run_srlm("--batch", "--print-mds", stdin=b"")
        self.check(r, rc=0, err=[], out=b"   MD5 = " + MD5_EMPTY + b"\n  SHA1 = " +
                   SHA1_EMPTY + b"\nRMD160 = " + RMD_EMPTY + b"\n")

    def test_print_md_each_name_and_case(self):
        # Seeded random data of a size that crosses the 1024-byte pieces.
        seed = random.randrange(1 << 32)
        print("seed", seed)
        data = random.Random(seed).randbytes(70001)
        f = self.write_file("data", data)
        want = oracle(data)
        for name in ["MD5", "md5", "Md5", "SHA1", "sha1", "sHa1",
                     "RIPEMD160", "ripemd160", "RipeMD160"]:
            r = self.run_srlm("--batch", "--print-md", name, f)
            self.check(r, rc=0, err=[], out=f.encode() + b": " + want[name.upper()] + b"\n")

    def test_print_md_of_standard_input_has_no_label(self):
        want = oracle(b"abc")
        for name in ["SHA1", "MD5", "RIPEMD160"]:
            r = self.run_srlm("--batch", "--print-md", name, stdin=b"abc")
            self.check(r, rc=0, err=[], out=want[name] + b"\n")

    def test_several_files(self):
        a = self.write_file("a", b"a")
        b = self.write_file("b", b"b" * 1025)
        r = self.run_srlm("--batch", "--print-md", "sha1", a, b)
        self.check(r, rc=0, err=[], out=a.encode() + b": " + oracle(b"a")["SHA1"] + b"\n" +
                   b.encode() + b": " + oracle(b"b" * 1025)["SHA1"] + b"\n")

    def test_unknown_name(self):
        f = self.write_file("abc", b"abc")
        for name in ["SHA256", "RMD160", "sha-1", ""]:
            r = self.run_srlm("--batch", "--print-md", name, f)
            self.check(r, rc=2, out=b"", err=["srlm: invalid hash algorithm `%s'" % name])

    def test_missing_file_then_a_good_one(self):
        missing = self.path("missing")
        good = self.write_file("good", b"abc")
        r = self.run_srlm("--batch", "--print-md", "RIPEMD160", missing, good)
        self.check(r, rc=2, out=good.encode() + b": " + oracle(b"abc")["RIPEMD160"] + b"\n",
                   err=["srlm: %s: No such file or directory" % missing])

        r = self.run_srlm("--batch", "--print-mds", missing, good)
        want = oracle(b"abc")
        lab = good.encode() + b": "
        self.check(r, rc=2, err=["srlm: %s: No such file or directory" % missing],
                   out=lab + b"   MD5 = " + want["MD5"] + b"\n" + lab + b"  SHA1 = " +
                   want["SHA1"] + b"\n" + lab + b"RMD160 = " + want["RIPEMD160"] + b"\n")

    def test_errors_follow_the_greeting(self):
        missing = self.path("missing")
        r = self.run_srlm("--print-md", "SHA1", missing)
        self.check(r, rc=2, out=b"",
                   err=srlmtest.GREETING + ["srlm: %s: No such file or directory" % missing])

    def test_unreadable_input(self):
        d = self.path("dir")
        os.mkdir(d)
        r = self.run_srlm("--batch", "--print-md", "MD5", d)
        self.check(r, rc=2, out=b"", err=["srlm: %s: Is a directory" % d])

    def test_output_that_cannot_be_written(self):
        if not os.path.exists("/dev/full") or not stat.S_ISCHR(os.stat("/dev/full").st_mode):
            self.skipTest("no /dev/full device")
        f = self.write_file("abc", b"abc")
        with open("/dev/full", "r+b") as full:  # never creates a file
            proc = subprocess.run(
                [srlmtest.SRLM, "--batch", "--print-md", "SHA1", f], stdout=full,
                stderr=subprocess.PIPE, env=self.env(), cwd=self.tmp,
                timeout=60, start_new_session=True)
        self.assertEqual(proc.returncode, 2, proc)
        self.assertIn("srlm: %s: No space left on device" % f,
                      proc.stderr.decode().splitlines(), proc)

    def test_version_lists_the_digests(self):
        r = self.run_srlm("--version")
        self.check(r, rc=0, err=[])
        self.assertIn(b"\nHash: MD5, SHA1, RIPEMD160\n", r.out, r)


if __name__ == "__main__":
    srlmtest.main()
