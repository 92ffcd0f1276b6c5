"""The committed cipher and random-pool fixtures are what their makers,
which take their answers from Python's cryptography package (OpenSSL) and an
independent model, produce today: a fresh run of each maker into a temporary
folder gives the committed files again, octet for octet."""

import filecmp
import os
import subprocess
import sys

import srlmtest

SCRIPTS = os.path.join(srlmtest.SOURCE_DIR, "scripts")


class CipherFixturesTest(srlmtest.TestCase):
    def test_cipher_vectors_regenerate(self):
        out = self.path("cipher")
        subprocess.run([sys.executable, os.path.join(SCRIPTS, "make-cipher-vectors.py"), out],
                       check=True)
        for name in ("ecb.txt", "cfb.txt"):
            with self.subTest(name=name):
                self.assertTrue(filecmp.cmp(os.path.join(out, name),
                                            os.path.join(srlmtest.TEST_DATA, "cipher", name),
                                            shallow=False))

    def test_pool_model_regenerates(self):
        out = self.path("pool-model.txt")
        subprocess.run([sys.executable, os.path.join(SCRIPTS, "make-pool-vectors.py"), out],
                       check=True)
        self.assertTrue(filecmp.cmp(out, os.path.join(srlmtest.TEST_DATA, "random",
                                                      "pool-model.txt"), shallow=False))


if __name__ == "__main__":
    srlmtest.main()
