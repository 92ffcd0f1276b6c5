"""Scenario-test harness: runs the built srlm in a fresh temporary home.

Every test gets its own directory with HOME and SARLOHOME inside it, so no
test ever sees the real home directory or another test's files.  The program
runs in a new session without a controlling terminal and with the standard
input the test gives (empty by default), so runs are the same on a developer
machine and in CI.

    class ArmorTest(srlmtest.TestCase):
        def test_version(self):
            r = self.run_srlm("--version")
            self.check(r, rc=0, out=b"...", err=[])
"""

import contextlib
import errno
import fcntl
import os
import shutil
import stat
import subprocess
import tempfile
import termios
import unittest

SOURCE_DIR = os.environ.get(
    "SRLM_SOURCE_DIR",
    os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
SRLM = os.environ.get("SRLM", os.path.join(SOURCE_DIR, "build", "srlm"))
TEST_DATA = os.environ.get("SRLM_TEST_DATA", os.path.join(SOURCE_DIR, "tests", "data"))
BUILD_DIR = os.environ.get("SRLM_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))

# The greeting, as lines of standard error when there is no terminal (runs
# with --batch or --no-greeting have none).
GREETING = [
    "srlm (Sarlo) 0.9.2; Copyright (C) 2026 the srlm developers",
    "This program comes with ABSOLUTELY NO WARRANTY.",
    "It is free software, and you may redistribute it under",
    "the conditions stated in the file COPYING.",
    "",
]


# The names the armor reader knows by itself in a clear-signed text's
# "Hash:" header; SHA-2 names count only while the sha2 module is loaded.
ARMOR_HASH_NAMES = ("RIPEMD160", "SHA1", "MD5", "TIGER")


def needs_sha2_module(fact):
    """Whether a fixture (its facts.json entry) is clear-signed under a
    "Hash:" header naming a digest only the sha2 module provides: without
    the module the armor reader refuses the header."""
    clear = (fact or {}).get("cleartext")
    if not clear:
        return False
    names = [n.strip() for h in clear["hash_headers"] for n in h.split(",") if n.strip()]
    return any(n not in ARMOR_HASH_NAMES for n in names)


@contextlib.contextmanager
def umask(mask):
    """Runs the block with the process umask set to mask."""
    old = os.umask(mask)
    try:
        yield
    finally:
        os.umask(old)


def mode_of(path):
    """The permission bits of path."""
    return stat.S_IMODE(os.stat(path).st_mode)


def new_trustdb_record(created=1104570000, options=(3, 1, 5)):
    """The 40 octets of a new trust database: its version record with the
    creation time and the marginals/completes/depth option values."""
    rec = bytearray(40)
    rec[0:5] = b"\x01srl\x02"
    rec[5:8] = bytes(options)
    rec[12:16] = created.to_bytes(4, "big")
    return bytes(rec)


def write_new_trustdb(path, **kw):
    with open(path, "wb") as f:
        f.write(new_trustdb_record(**kw))
    os.chmod(path, 0o600)


class Result:
    """What one run produced: exit code, standard output (bytes) and
    standard error (bytes, and as a list of lines without newlines)."""

    def __init__(self, args, rc, out, err):
        self.args = args
        self.rc = rc
        self.out = out
        self.err = err

    @property
    def err_lines(self):
        return self.err.decode("utf-8", "replace").splitlines()

    def __repr__(self):
        return "Result(args=%r, rc=%r, out=%r, err=%r)" % (
            self.args, self.rc, self.out[:2000], self.err[:2000])


class TestCase(unittest.TestCase):
    """A test case with a fresh home directory per test."""

    maxDiff = None

    # Every run that uses keyrings registers (and, when missing, creates)
    # the default ones, and most runs open (and create) the trust database;
    # a test starts with an existing home directory holding empty default
    # keyrings and a new trust database, so that runs do not report their
    # creation.
    # Tests of that creation set this to False or call remove_home().
    make_home = True

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="srlm-test-")
        self.home = os.path.join(self.tmp, "home")
        self.sarlohome = os.path.join(self.tmp, "sarlo")
        os.mkdir(self.home)
        self.addCleanup(shutil.rmtree, self.tmp, True)
        if self.make_home:
            os.mkdir(self.sarlohome, 0o700)
            for name, mode in (("pubring.srl", 0o644), ("secring.srl", 0o600)):
                p = os.path.join(self.sarlohome, name)
                with open(p, "wb"):
                    pass
                os.chmod(p, mode)
            write_new_trustdb(os.path.join(self.sarlohome, "trustdb.srl"))

    def remove_home(self):
        """Removes the home directory made for the test."""
        shutil.rmtree(self.sarlohome, ignore_errors=True)

    def path(self, *names):
        """A path inside this test's temporary directory."""
        return os.path.join(self.tmp, *names)

    def write_file(self, name, data, mode=0o644):
        p = name if os.path.isabs(name) else self.path(name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        os.chmod(p, mode)
        return p

    def read_file(self, name):
        p = name if os.path.isabs(name) else self.path(name)
        with open(p, "rb") as f:
            return f.read()

    def extension_words(self, names=("sha2", "rsa")):
        """--load-extension by absolute path for private copies of the
        modules built beside the program (the loader refuses a file or a
        directory that others may write, as a build tree can be)."""
        d = self.path("modules")
        if not os.path.isdir(d):
            os.mkdir(d, 0o755)
        words = []
        for name in names:
            target = os.path.join(d, name)
            if not os.path.exists(target):
                shutil.copyfile(os.path.join(BUILD_DIR, name), target)
                os.chmod(target, 0o755)
            words += ["--load-extension", target]
        return words

    def env(self, extra=None):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "SARLOHOME": self.sarlohome,
            "LC_ALL": "C",
            "TZ": "UTC",
        }
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if key in os.environ:
                env[key] = os.environ[key]
        if extra:
            for key, value in extra.items():
                if value is None:
                    env.pop(key, None)
                else:
                    env[key] = value
        return env

    def run_srlm(self, *args, stdin=b"", env=None, cwd=None, timeout=120, pass_fds=(),
                 stdout=None, _prefix=()):
        """Runs srlm with the given words; stdin is bytes (or None for
        /dev/null); env entries set (or, with None, remove) variables;
        stdout, when given, is an open file that receives standard output
        (the result's out is then empty)."""
        argv = [SRLM] + [a if isinstance(a, bytes) else str(a) for a in args]
        proc = subprocess.run(
            list(_prefix) + argv,
            input=stdin if stdin is not None else None,
            stdin=subprocess.DEVNULL if stdin is None else None,
            stdout=stdout if stdout is not None else subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=self.env(env),
            cwd=cwd or self.tmp,
            timeout=timeout,
            start_new_session=True,
            pass_fds=pass_fds,
        )
        return Result(argv[1:], proc.returncode, proc.stdout or b"", proc.stderr)

    def run_srlm_unprivileged(self, *args, **kw):
        """Runs srlm as a user without privileges, so that file modes are
        obeyed even when the tests run as root (which reads any file).
        The test's directory is opened up for that user to reach."""
        if os.getuid() != 0:
            return self.run_srlm(*args, **kw)
        os.chmod(self.tmp, 0o755)
        os.chmod(self.home, 0o777)
        r = self.run_srlm(*args, _prefix=["setpriv", "--reuid=65534", "--regid=65534",
                                           "--clear-groups"], **kw)
        return r

    def run_srlm_on_tty(self, *args, env=None, stdin_tty=True, stdout_tty=False,
                        stderr_tty=False, tty_input=b"", timeout=120):
        """Runs srlm with a new pseudo-terminal as its controlling terminal.
        Standard input, output and error are that terminal where asked,
        else pipes (standard input then reads from /dev/null). The result
        carries what was written to the terminal as .tty, with the
        terminal's CR LF turned back into LF."""
        master, slave = os.openpty()
        attrs = termios.tcgetattr(slave)
        attrs[3] &= ~termios.ECHO  # what the test types is no output
        termios.tcsetattr(slave, termios.TCSANOW, attrs)

        def make_controlling():
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        argv = [SRLM] + [str(a) for a in args]
        proc = subprocess.Popen(
            argv,
            stdin=slave if stdin_tty else subprocess.DEVNULL,
            stdout=slave if stdout_tty else subprocess.PIPE,
            stderr=slave if stderr_tty else subprocess.PIPE,
            env=self.env(env), cwd=self.tmp, start_new_session=True,
            preexec_fn=make_controlling, pass_fds=(slave,))
        os.close(slave)
        if tty_input:
            os.write(master, tty_input)
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            os.close(master)
            raise
        chunks = []
        while True:
            try:
                data = os.read(master, 65536)
            except OSError as e:
                if e.errno == errno.EIO:
                    break
                raise
            if not data:
                break
            chunks.append(data)
        os.close(master)
        r = Result(argv[1:], proc.returncode, out or b"", err or b"")
        r.tty = b"".join(chunks).replace(b"\r\n", b"\n")
        return r

    def check(self, result, rc=None, out=None, err=None, err_contains=None):
        """Compares a run: rc exactly, out byte for byte, err line by line
        (a list of lines without newlines), err_contains as lines that must
        each appear somewhere in standard error."""
        if rc is not None:
            self.assertEqual(result.rc, rc, result)
        if out is not None:
            self.assertEqual(result.out, out, result)
        if err is not None:
            self.assertEqual(result.err_lines, list(err), result)
        if err_contains is not None:
            for line in err_contains:
                self.assertIn(line, result.err_lines, result)


def main():
    unittest.main(verbosity=2)
