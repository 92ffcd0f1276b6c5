"""Helpers of the keyring tests: the ringtool driver (tests/tools/ringtool.cpp),
which changes keyrings through the keyblock-resource operations, and an
independent view of keyring files through the fixtures' own OpenPGP library
(scripts/fixtures/pgplib.py)."""

import os
import subprocess
import sys

import srlmtest

sys.path.insert(0, os.path.join(srlmtest.SOURCE_DIR, "scripts", "fixtures"))
import pgplib  # noqa: E402

BUILD_DIR = os.environ.get("SRLM_BUILD_DIR", os.path.join(srlmtest.SOURCE_DIR, "build"))
RINGTOOL = os.path.join(BUILD_DIR, "tests", "ringtool")
KEYS = os.path.join(srlmtest.TEST_DATA, "keys")


def packets(data):
    """(tag, raw octets) of each top-level packet."""
    pkts = pgplib.read_packets(data)
    out = []
    for i, p in enumerate(pkts):
        end = pkts[i + 1].offset if i + 1 < len(pkts) else len(data)
        out.append((p.tag, data[p.offset:end]))
    return out


def bodies(data):
    """(tag, body) of each top-level packet: the contents, whatever header
    form."""
    return [(p.tag, bytes(p.body)) for p in pgplib.read_packets(data)]


def keyblocks(data):
    """The raw octets of each keyblock: from a primary key packet to the
    next one; packets before the first key are left out."""
    blocks = []
    for tag, raw in packets(data):
        if tag in (5, 6):
            blocks.append(bytearray())
        if blocks:
            blocks[-1] += raw
    return [bytes(b) for b in blocks]


def keyid(block):
    """The long key id (hex) of the keyblock's primary key."""
    p = pgplib.read_packets(block)[0]
    body = p.body if p.tag == 6 else pgplib.public_body_of_secret(p.body)
    return pgplib.keyid_of_body(body).hex().upper()


def fingerprint(block):
    p = pgplib.read_packets(block)[0]
    body = p.body if p.tag == 6 else pgplib.public_body_of_secret(p.body)
    return pgplib.fingerprint_of_body(body)


def user_id_packet(text):
    return pgplib.old_packet(13, text if isinstance(text, bytes) else text.encode())


def read(path):
    with open(path, "rb") as f:
        return f.read()


def fixture(name):
    return read(os.path.join(KEYS, name))


class KeyringTestCase(srlmtest.TestCase):
    """A scenario test that drives ringtool in the test's home directory."""

    def ringtool(self, *args, stdin=b"", env=None, preexec_fn=None, timeout=300):
        argv = [RINGTOOL, "--homedir", self.sarlohome] + [str(a) for a in args]
        proc = subprocess.run(argv, input=stdin, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=self.env(env), cwd=self.tmp,
                              timeout=timeout, start_new_session=True, preexec_fn=preexec_fn)
        return srlmtest.Result(argv[1:], proc.returncode, proc.stdout, proc.stderr)

    def ringtool_popen(self, *args, env=None):
        argv = [RINGTOOL, "--homedir", self.sarlohome] + [str(a) for a in args]
        # Unbuffered, so that a line waited for with select is not already
        # sitting in a reader's buffer.
        proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=self.env(env), cwd=self.tmp,
                                start_new_session=True, bufsize=0)
        self.addCleanup(self._reap, proc)
        return proc

    @staticmethod
    def _reap(proc):
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        for f in (proc.stdin, proc.stdout, proc.stderr):
            try:
                f.close()
            except (OSError, ValueError):
                pass

    def home_file(self, name):
        return os.path.join(self.sarlohome, name)

    def write_blocks(self, name, blocks):
        """A packet file of the given keyblocks (raw octets) in the test
        directory; returns its path."""
        return self.write_file(name, b"".join(blocks))

    def lines(self, result):
        return result.out.decode("utf-8", "replace").splitlines()
