"""--gen-prime: random primes and Lim-Lee primes (with a generator on
request), checked by OpenSSL (`openssl prime`) and by plain arithmetic on
the factors the cipher trace (--debug 4) shows; the usage and size errors."""

import os
import re
import signal
import subprocess
import time

import srlmtest

PROGRESS = re.compile(rb"\A[.:+!<>^]*\n\Z")


def openssl_says_prime(value):
    r = subprocess.run(["openssl", "prime", "-hex", "%X" % value], capture_output=True,
                       check=True)
    return r.stdout.rstrip().endswith(b" is prime")


def dumps(err, label):
    """The values of the MPI dumps with `label` in the trace, in order."""
    return [int(v, 16) for v in re.findall(rb"^srlm: " + re.escape(label) + rb"([0-9A-F]+)$",
                                           err, re.M)]


class GenPrimeTest(srlmtest.TestCase):
    def gen_prime(self, *args, debug=False):
        words = ["--batch"] + (["--debug", "4"] if debug else []) + ["--gen-prime"] + list(args)
        r = self.run_srlm(*words)
        self.assertEqual(r.rc, 0, r)
        return r

    def prime_of(self, r, nbits):
        m = re.fullmatch(rb"([0-9A-F]+)\n", r.out)
        self.assertIsNotNone(m, r)
        p = int(m.group(1), 16)
        self.assertEqual(p.bit_length(), nbits)
        self.assertTrue(openssl_says_prime(p), "%X" % p)
        return p

    def test_random_primes(self):
        for nbits in (2, 3, 13, 64, 512, 1024):
            with self.subTest(nbits=nbits):
                r = self.gen_prime(str(nbits))
                p = self.prime_of(r, nbits)
                if nbits == 2:
                    self.assertEqual(p, 3)
                # Only progress characters, the last "+" of the five rounds
                # the prime passed, and the final newline.
                self.assertRegex(r.err, re.compile(rb"\A[.:+]*\n\Z"))
                if nbits > 13:
                    self.assertTrue(r.err.endswith(b"+++++\n"), r.err)

    def check_structure(self, r, p, mode):
        """p - 1 = 2 q (q0) p1 ... pn with the factors of the trace."""
        err = r.err
        self.assertEqual(dumps(err, b"prime    : "), [p])
        (q,) = dumps(err, b"factor  q: ")
        q0 = dumps(err, b"factor q0: ")
        pi = dumps(err, b"factor pi: ")
        self.assertEqual(len(q0), 1 if mode == 1 else 0)
        product = 2 * q
        for f in q0 + pi + [q]:
            self.assertTrue(openssl_says_prime(f), "%X" % f)
        for f in q0 + pi:
            product *= f
        self.assertEqual(product + 1, p)
        sizes = b"srlm: DBG: bit sizes: prime=%d, q=%d" % (p.bit_length(), q.bit_length())
        if mode == 1:
            sizes += b", q0=%d" % q0[0].bit_length()
        for i, f in enumerate(pi):
            sizes += b", p%d=%d" % (i, f.bit_length())
        self.assertIn(b"\n" + sizes + b"\n", err)
        return q, q0, pi

    def test_two_sizes(self):
        # 512 = 1 + 162 + 2 * 175 (and a bit of carry): n = 2, qlen 162.
        r = self.gen_prime("512", "160", debug=True)
        p = self.prime_of(r, 512)
        self.assertIn(b"\nsrlm: DBG: gen prime: pbits=512 qbits=160 fbits=162/175 n=2\n", r.err)
        q, _, pi = self.check_structure(r, p, 0)
        self.assertEqual([f.bit_length() for f in pi], [175, 175])
        self.assertNotIn(b"Generator", r.out)

    def test_generator(self):
        r = self.gen_prime("512", "160", "x", debug=True)
        m = re.fullmatch(rb"([0-9A-F]+)\nGenerator: ([0-9A-F]+)\n", r.out)
        self.assertIsNotNone(m, r)
        p, g = int(m.group(1), 16), int(m.group(2), 16)
        self.assertEqual(p.bit_length(), 512)
        q, _, pi = self.check_structure(r, p, 0)

        def generates(c):
            return all(pow(c, (p - 1) // f, p) != 1 for f in pi + [q, 2])

        # The first candidate from 3 on that generates the group.
        self.assertTrue(generates(g))
        self.assertEqual([c for c in range(3, g) if generates(c)], [])
        tried = re.findall(rb"^srlm: DBG: checking g: ([0-9A-F]+)$", r.err, re.M)
        self.assertEqual([int(c, 16) for c in tried], list(range(3, g + 1)))

        # Without the trace: one "^" per candidate and the final newline.
        r = self.gen_prime("512", "160", "anything")
        m = re.fullmatch(rb"([0-9A-F]+)\nGenerator: ([0-9A-F]+)\n", r.out)
        self.assertIsNotNone(m, r)
        self.assertRegex(r.err, re.compile(rb"\A[.:+!<>]*\^+\n\Z"))
        self.assertEqual(r.err.count(b"^"), int(m.group(2), 16) - 2)

    def test_four_arguments(self):
        # Mode 1: p - 1 = 2 q0 q p1 with q0 of 160 bits; n = 1 after
        # lowering, fbits 191, qlen 161. The last two values are not used.
        r = self.gen_prime("512", "160", "1", "1", debug=True)
        p = self.prime_of(r, 512)
        self.assertIn(b"\nsrlm: DBG: gen prime: pbits=512 qbits=160 fbits=161/191 n=1\n", r.err)
        _, q0, pi = self.check_structure(r, p, 1)
        self.assertEqual(q0[0].bit_length(), 160)
        self.assertEqual([f.bit_length() for f in pi], [191])
        r = self.gen_prime("512", "160", "0", "any")
        self.prime_of(r, 512)
        self.assertRegex(r.err, PROGRESS)

    def test_argument_counts(self):
        for args in ([], ["512", "160", "1", "1", "1"]):
            with self.subTest(args=args):
                r = self.run_srlm("--batch", "--gen-prime", *args)
                self.check(r, rc=2, out=b"")
                self.assertEqual(r.err, b"Usage: srlm [options] [files] (-h for help)")

    def test_sizes_that_cannot_work(self):
        cases = [
            (["400", "160", "1", "1"], 400, 160),  # one factor before lowering
            (["320", "160"], 320, 160),
            (["512", "600"], 512, 600),
            (["512", "0", "x"], 512, 0),
            (["512", "1"], 512, 1),
        ]
        for args, pbits, qbits in cases:
            with self.subTest(args=args):
                r = self.run_srlm("--batch", "--gen-prime", *args)
                self.check(r, rc=2, out=b"", err=[
                    "srlm: fatal: can't gen prime with pbits=%d qbits=%d" % (pbits, qbits)])

    def test_sizes_that_are_refused(self):
        # Sizes below 2 bits, negative ones (which would wrap around) and
        # ones above the largest MPI of the program.
        cases = [(["0"], "0"), (["1"], "1"), (["abc"], "abc"), (["--", "-5"], "-5"),
                 (["16385"], "16385"), (["99999999999999999999"], "99999999999999999999"),
                 (["--", "-1", "160"], "-1"), (["--", "512", "-160"], "-160"),
                 (["20000", "160", "x"], "20000")]
        for args, bad in cases:
            with self.subTest(args=args):
                r = self.run_srlm("--batch", "--gen-prime", *args)
                self.check(r, rc=2, out=b"", err=["srlm: invalid prime size `%s'" % bad])

    def test_largest_sizes_run(self):
        # An 8192-bit prime takes minutes; the search must be under way and
        # alive after a while (or have finished with a prime).
        p = subprocess.Popen([srlmtest.SRLM, "--batch", "--gen-prime", "8192"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=self.env(), cwd=self.tmp,
                             start_new_session=True)
        deadline = time.monotonic() + 8
        while time.monotonic() < deadline and p.poll() is None:
            time.sleep(0.2)
        if p.poll() is None:
            os.kill(p.pid, signal.SIGTERM)
        out, err = p.communicate(timeout=60)
        if p.returncode == 0:
            self.assertEqual(int(out, 16).bit_length(), 8192)
        else:
            # Ended by our signal: the run's own exit code for a fatal signal.
            self.assertEqual(p.returncode, 8, err)
            self.assertEqual(out, b"")
            self.assertRegex(err, re.compile(rb"\A[.:+]*"))
            self.assertNotIn(b"Ohhhh", err)
            self.assertNotIn(b"fatal", err)


if __name__ == "__main__":
    srlmtest.main()
