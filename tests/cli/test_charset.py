"""Conversion of every byte of the native character sets to UTF-8, checked
against Python's codecs (koi8_r follows RFC 1489)."""

import os
import subprocess

import srlmtest

TOOL = os.path.join(os.environ.get("SRLM_BUILD_DIR",
                                   os.path.join(srlmtest.SOURCE_DIR, "build")),
                    "tests", "testtool")
ALL_BYTES = bytes(range(1, 256))


class CharsetTest(srlmtest.TestCase):

    def convert(self, charset, data):
        return subprocess.run([TOOL, "utf8", charset], input=data, capture_output=True,
                              env=self.env(), cwd=self.tmp, start_new_session=True, timeout=60)

    def test_every_byte_matches_the_codecs(self):
        for charset, codec in (("iso-8859-1", "latin-1"), ("koi8-r", "koi8_r"),
                               ("KOI8-R", "koi8_r"), ("ISO-8859-1", "latin-1")):
            with self.subTest(charset=charset):
                proc = self.convert(charset, ALL_BYTES)
                self.assertEqual((proc.returncode, proc.stderr), (0, b""))
                self.assertEqual(proc.stdout, ALL_BYTES.decode(codec).encode("utf-8"))

    def test_unknown_charset_is_rejected(self):
        proc = self.convert("utf-8", b"x")
        self.assertEqual(proc.returncode, 2)
        self.assertEqual(proc.stderr, b"testtool: utf-8 is not a valid character set\n")


if __name__ == "__main__":
    srlmtest.main()
