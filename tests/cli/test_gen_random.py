"""--gen-random: endless random bytes, raw or as lower-case hex pairs, from
the kernel's entropy through the random pool; the stream ends when its
reader goes away."""

import re
import subprocess

import srlmtest

INSECURE = ("insecure", "kludge", "DON'T USE")


class GenRandomTest(srlmtest.TestCase):
    def read_stream(self, args, nbytes):
        """Runs srlm with the words `args`, reads `nbytes` of its output and
        closes the pipe; returns (output, exit code, standard error)."""
        p = subprocess.Popen([srlmtest.SRLM] + args, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=self.env(), cwd=self.tmp, start_new_session=True)
        data = b""
        while len(data) < nbytes:
            chunk = p.stdout.read(nbytes - len(data))
            if not chunk:
                break
            data += chunk
        p.stdout.close()
        err = p.stderr.read()
        p.stderr.close()
        rc = p.wait(timeout=60)
        return data, rc, err

    def test_hex_pairs_without_insecure_warning(self):
        # srlm --gen-random 1 x | head -c 2000
        for level in ("0", "1", "2"):
            with self.subTest(level=level):
                out, rc, err = self.read_stream(["--no-greeting", "--gen-random", level, "x"], 2000)
                self.assertEqual(len(out), 2000)
                self.assertRegex(out, re.compile(rb"\A[0-9a-f]{2000}\Z"))
                self.assertEqual(err, b"")
                self.assertEqual(rc, 0)

    def test_any_second_word_means_hex(self):
        out, rc, err = self.read_stream(["--no-greeting", "--gen-random", "1", "raw"], 512)
        self.assertRegex(out, re.compile(rb"\A[0-9a-f]{512}\Z"))
        self.assertEqual((rc, err), (0, b""))

    def test_greeting_but_no_warning(self):
        out, rc, err = self.read_stream(["--gen-random", "1", "x"], 200)
        self.assertEqual(rc, 0)
        self.assertRegex(out, re.compile(rb"\A[0-9a-f]{200}\Z"))
        for word in INSECURE:
            self.assertNotIn(word.encode(), err)

    def test_raw_bytes(self):
        out, rc, err = self.read_stream(["--no-greeting", "--gen-random", "1"], 200000)
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(len(out), 200000)
        # Every byte value turns up in 200000 random bytes (a value missing
        # by chance has probability below 1e-300).
        self.assertEqual(len(set(out)), 256)
        # Runs of one value as long as 16 bytes do not happen by chance.
        self.assertNotRegex(out, re.compile(rb"(.)\1{15}", re.S))

    def test_levels_are_forced_into_range(self):
        # The level is read as a decimal number (anything else is 0) and
        # the pool limits it.
        for level in ("3", "77", "abc"):
            with self.subTest(level=level):
                out, rc, err = self.read_stream(["--no-greeting", "--gen-random", level, "x"], 64)
                self.assertRegex(out, re.compile(rb"\A[0-9a-f]{64}\Z"))
                self.assertEqual((rc, err), (0, b""))

    def test_two_runs_differ(self):
        a, _, _ = self.read_stream(["--no-greeting", "--gen-random", "0"], 1000)
        b, _, _ = self.read_stream(["--no-greeting", "--gen-random", "0"], 1000)
        self.assertEqual(len(a), 1000)
        self.assertNotEqual(a, b)

    def test_full_disk_is_an_error(self):
        # Unlike a closed pipe, a failing write is reported.
        with open("/dev/full", "wb") as full:
            p = subprocess.run([srlmtest.SRLM, "--no-greeting", "--gen-random", "1"],
                               stdin=subprocess.DEVNULL, stdout=full, stderr=subprocess.PIPE,
                               env=self.env(), cwd=self.tmp, start_new_session=True, timeout=60)
        self.assertEqual(p.returncode, 2)
        self.assertEqual(p.stderr.decode().splitlines(),
                         ["srlm: [stdout]: write error: No space left on device"])


if __name__ == "__main__":
    srlmtest.main()
