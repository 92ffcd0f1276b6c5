"""Two processes contending for the same file lock are serialised: the
second waits until the first releases, and a lock dies with its holder."""

import os
import select
import signal
import subprocess
import time

import srlmtest

TOOL = os.path.join(os.environ.get("SRLM_BUILD_DIR",
                                   os.path.join(srlmtest.SOURCE_DIR, "build")),
                    "tests", "testtool")


class LockTest(srlmtest.TestCase):

    def holder(self, name):
        proc = subprocess.Popen([TOOL, "lock", name], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=self.env(), cwd=self.tmp, start_new_session=True)
        self.addCleanup(self.reap, proc)
        return proc

    def reap(self, proc):
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        for f in (proc.stdin, proc.stdout, proc.stderr):
            try:
                f.close()
            except (OSError, ValueError):
                pass

    def line_within(self, proc, seconds):
        """The next output line of proc, or None when none came in time."""
        r, _, _ = select.select([proc.stdout], [], [], seconds)
        return proc.stdout.readline() if r else None

    def test_second_process_waits_until_the_first_releases(self):
        name = self.path("trustdb.srl")
        first = self.holder(name)
        self.assertEqual(self.line_within(first, 30), b"locked\n")
        second = self.holder(name)
        # Still waiting while the first holds the lock.
        self.assertIsNone(self.line_within(second, 1.5))
        self.assertIsNone(second.poll())
        released_at = time.monotonic()
        first.stdin.write(b"\n")
        first.stdin.flush()
        self.assertEqual(self.line_within(first, 30), b"released\n")
        self.assertEqual(self.line_within(second, 30), b"locked\n")
        self.assertLess(time.monotonic() - released_at, 10)
        second.stdin.write(b"\n")
        second.stdin.flush()
        self.assertEqual(self.line_within(second, 30), b"released\n")
        self.assertEqual((first.wait(30), second.wait(30)), (0, 0))
        self.assertEqual(first.stderr.read() + second.stderr.read(), b"")
        self.assertTrue(os.path.exists(name + ".lock"))
        self.assertFalse(os.path.exists(name))  # the locked file itself is not touched

    def test_lock_of_a_killed_holder_is_free(self):
        name = self.path("pubring.srl")
        first = self.holder(name)
        self.assertEqual(self.line_within(first, 30), b"locked\n")
        second = self.holder(name)
        self.assertIsNone(self.line_within(second, 1.0))
        first.send_signal(signal.SIGKILL)
        first.wait(30)
        self.assertEqual(self.line_within(second, 30), b"locked\n")
        second.stdin.write(b"\n")
        second.stdin.flush()
        self.assertEqual(self.line_within(second, 30), b"released\n")
        self.assertEqual(second.wait(30), 0)

    def test_different_files_do_not_contend(self):
        first = self.holder(self.path("pubring.srl"))
        second = self.holder(self.path("secring.srl"))
        self.assertEqual(self.line_within(first, 30), b"locked\n")
        self.assertEqual(self.line_within(second, 30), b"locked\n")


if __name__ == "__main__":
    srlmtest.main()
