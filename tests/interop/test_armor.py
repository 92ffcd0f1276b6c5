"""Armor against independent implementations: what sq armors, srlm
dearmors byte for byte and the other way round; keys armored by pgpy; and
texts clear-signed by pgpy, which --dearmor turns into a one-pass signature
packet, a literal packet in the two-byte block format and pgpy's signature
packet (checked byte for byte, by pgpdump, and by pgpy verifying its
signature over the delivered text)."""

import os
import random
import shutil
import subprocess
import unittest
import warnings

import srlmtest

SQ = shutil.which("sq")
PGPDUMP = shutil.which("pgpdump")
try:
    warnings.filterwarnings("ignore")
    import pgpy
    from pgpy.constants import HashAlgorithm, KeyFlags, PubKeyAlgorithm
except ImportError:  # pragma: no cover - Debian's python3-pgpy is a test dependency
    pgpy = None


def run(args, data):
    proc = subprocess.run(args, input=data, capture_output=True, timeout=120)
    if proc.returncode != 0:
        raise AssertionError("%r failed: %r" % (args, proc.stderr))
    return proc.stdout


def split_blocks(body):
    """The data of a two-byte block format body and what follows it."""
    text, pos = b"", 0
    while True:
        n = int.from_bytes(body[pos:pos + 2], "big")
        pos += 2
        if n == 0:
            return text, body[pos:]
        text += body[pos:pos + n]
        pos += n


def one_pass(algo, last):
    return bytes([0x90, 13, 3, 1, algo, 0]) + bytes(8) + bytes([last])


LITERAL_HEAD = bytes([0xAF, 0x00, 0x06]) + b"t" + bytes(5)


@unittest.skipUnless(SQ, "sq is not installed")
class SqTest(srlmtest.TestCase):

    def test_sq_armor_is_dearmored_exactly(self):
        rng = random.Random(7)
        print("seed 7")
        for n in (1, 2, 3, 4, 63, 64, 65, 1000, 100000):
            for label in ("file", "message", "sig", "cert", "key"):
                with self.subTest(n=n, label=label):
                    data = bytes(rng.getrandbits(8) for _ in range(n))
                    text = run([SQ, "armor", "--label", label], data)
                    r = self.run_srlm("--batch", "--dearmor", stdin=text)
                    self.check(r, rc=0, out=data, err=[])

    def test_srlm_armor_is_dearmored_exactly_by_sq(self):
        rng = random.Random(8)
        print("seed 8")
        for n in (0, 1, 2, 3, 4, 47, 48, 49, 8192, 300000):
            with self.subTest(n=n):
                data = bytes(rng.getrandbits(8) for _ in range(n))
                r = self.run_srlm("--batch", "--enarmor", stdin=data)
                self.check(r, rc=0, err=[])
                self.assertEqual(run([SQ, "dearmor"], r.out), data)
                if n:
                    # the same radix-64 lines and checksum as sq writes
                    ours = r.out.split(b"\n\n", 1)[1]
                    theirs = run([SQ, "armor", "--label", "file"], data).split(b"\n\n", 1)[1]
                    self.assertEqual(ours, theirs)

    def test_keys_from_the_fixture_set(self):
        # armored with CR LF line ends by an independent implementation
        asc = self.read_file(os.path.join(srlmtest.TEST_DATA, "armor", "ivan.pub.asc"))
        r = self.run_srlm("--batch", "--dearmor", stdin=asc)
        self.check(r, rc=0, err=[])
        self.assertEqual(r.out, run([SQ, "dearmor"], asc))


@unittest.skipUnless(pgpy, "pgpy is not installed")
class PgpyTest(srlmtest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.key = pgpy.PGPKey.new(PubKeyAlgorithm.RSAEncryptOrSign, 1024)
        cls.key.add_uid(pgpy.PGPUID.new("Armor Test", email="armor@example.net"),
                        usage={KeyFlags.Sign}, hashes=[HashAlgorithm.SHA1])

    def test_armored_key(self):
        pub = self.key.pubkey
        r = self.run_srlm("--batch", "--dearmor", stdin=str(pub).encode())
        self.check(r, rc=0, out=bytes(pub), err=[])

    def clear_sign(self, text, algo):
        msg = pgpy.PGPMessage.new(text, cleartext=True)
        msg |= self.key.sign(msg, hash=algo)
        return str(msg).encode(), msg.signatures[0]

    def test_clear_signed_texts_become_packets(self):
        # No trailing blanks: pgpy signs them, where RFC 4880, 7.1 leaves
        # them out (and srlm removes them).
        texts = [
            "one line",
            "two lines\nwith a line end\n",
            "- a dash\n-----five dashes\nFrom the start\n\n\nempty lines above\nlast",
            "\n".join("line %d:%s" % (i, "x" * (i % 77)) for i in range(2000)),
        ]
        for algo, number in ((HashAlgorithm.SHA1, 2), (HashAlgorithm.MD5, 1)):
            for text in texts:
                with self.subTest(algo=algo, text=text[:40]):
                    armored, sig = self.clear_sign(text, algo)
                    r = self.run_srlm("--batch", "--dearmor", stdin=armored)
                    self.check(r, rc=0, err=[])
                    out = r.out
                    self.assertEqual(out[:15], one_pass(number, 1))
                    self.assertEqual(out[15:24], LITERAL_HEAD)
                    delivered, rest = split_blocks(out[24:])
                    # every line ends in CR LF; the last line end is not signed
                    lines = text.split("\n")
                    self.assertEqual(delivered, "".join(l + "\r\n" for l in lines).encode())
                    self.assertEqual(rest, bytes(sig))
                    self.assertTrue(self.key.pubkey.verify(delivered[:-2].decode(), sig))

    def test_one_pass_packet_as_pgpdump_reads_it(self):
        if not PGPDUMP:
            self.skipTest("pgpdump is not installed")
        armored, _ = self.clear_sign("text\n", HashAlgorithm.SHA1)
        r = self.run_srlm("--batch", "--dearmor", stdin=armored)
        listing = run([PGPDUMP], r.out[:24]).decode()
        for line in ("Old: One-Pass Signature Packet(tag 4)(13 bytes)",
                     "\tSig type - Signature of a canonical text document(0x01).",
                     "\tHash alg - SHA1(hash 2)",
                     "\tKey ID - 0x0000000000000000",
                     "Old: Literal Data Packet(tag 11)(until eof)"):
            self.assertIn(line, listing.splitlines())

    def test_sha2_names_with_the_sha2_module(self):
        # With the module loaded the names of its digests are known: one
        # one-pass packet each, in the reader's fixed order (SHA-1 before
        # the module's digests, those by number), whatever order the
        # header gives.
        words = self.extension_words(("sha2",))
        cases = [
            ([HashAlgorithm.SHA256], [8]),
            ([HashAlgorithm.SHA384], [9]),
            ([HashAlgorithm.SHA512], [10]),
            ([HashAlgorithm.SHA224], [11]),
            ([HashAlgorithm.SHA512, HashAlgorithm.SHA1], [2, 10]),
            ([HashAlgorithm.SHA224, HashAlgorithm.SHA256, HashAlgorithm.SHA384], [8, 9, 11]),
        ]
        text = "- a dash\nSHA-2 digests\n"
        for algos, numbers in cases:
            with self.subTest(algos=algos):
                msg = pgpy.PGPMessage.new(text, cleartext=True)
                for a in algos:
                    msg |= self.key.sign(msg, hash=a)
                armored = str(msg).encode()
                r = self.run_srlm("--batch", *words, "--dearmor", stdin=armored)
                self.check(r, rc=0, err=[])
                n = 15 * len(numbers)
                self.assertEqual(r.out[:n], b"".join(one_pass(a, i == len(numbers) - 1)
                                                     for i, a in enumerate(numbers)))
                self.assertEqual(r.out[n:n + 9], LITERAL_HEAD)
                delivered, rest = split_blocks(r.out[n + 9:])
                self.assertEqual(delivered, b"- a dash\r\nSHA-2 digests\r\n\r\n")
                self.assertEqual(rest, b"".join(bytes(sig) for sig in msg.signatures))
                for sig in msg.signatures:
                    self.assertTrue(self.key.pubkey.verify(delivered[:-2].decode(), sig))

    def test_unknown_digest_name(self):
        armored, _ = self.clear_sign("text\n", HashAlgorithm.SHA256)
        self.assertIn(b"\nHash: SHA256\n", armored)
        r = self.run_srlm("--batch", "--status-fd", "1", "-o", self.path("out"), "--dearmor",
                          stdin=armored)
        self.check(r, rc=1, out=b"[SARLO:] BADARMOR\n", err=["srlm: invalid clearsig header"])


if __name__ == "__main__":
    srlmtest.main()
