"""Helpers of the keyserver tests: a real SKS keyserver started in a
temporary directory, a hostile HTTP server of our own for what SKS never
does, servers that are down or black holes, the hkptool driver
(tests/tools/hkptool.cpp), and an independent armor for the test data.

The client always talks to port 11371, so each server gets an address of its
own in 127.0.0.0/8: 127.0.0.1 for SKS when it is free (the CTest resource
lock "hkp_port" keeps the SKS tests of one suite apart), another loopback
address otherwise, so that suites running side by side on one machine do not
meet.
"""

import base64
import hashlib
import os
import random
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import urllib.request

import srlmtest
import keyringtest
from pgplib import armor, crc24  # noqa: E402 (keyringtest finds pgplib)

HKP_PORT = 11371
HKPTOOL = os.path.join(keyringtest.BUILD_DIR, "tests", "hkptool")
SKS = shutil.which("sks") or "/usr/sbin/sks"
SHARED_KEYS = os.path.join(srlmtest.TEST_DATA, "shared", "keys")

# The fixture keys: (name, long key id of the primary key, of the subkey).
IVAN = ("ivan", "389F5391D46EFDD2", "C812009097DDC2C7")
JUDY = ("judy", "C90FB4AC88E894C8", "D787D9DA4477BF9E")
KEN = ("ken", "5B6504F05A763B61", "9A81A96B8B59C9AC")
PEOPLE = (IVAN, JUDY, KEN)


def fixture_keyring():
    return os.path.join(SHARED_KEYS, "pubring.pgp")


def fixture_keyblock(name):
    """The binary keyblock of one of the fixture keys, cut out of the
    keyring by the fixtures' own packet reader."""
    blocks = keyringtest.keyblocks(keyringtest.read(fixture_keyring()))
    return blocks[[p[0] for p in PEOPLE].index(name)]


def fingerprint(keyblock):
    """The v4 fingerprint of the keyblock's primary key, in hex."""
    import pgplib
    body = bytes(pgplib.read_packets(keyblock)[0].body)
    return hashlib.sha1(b"\x99" + len(body).to_bytes(2, "big") + body).hexdigest().upper()


def pgpdump_packets(data):
    """What pgpdump (with the integers written out) says of each packet of
    the binary data, without the header format it names, sorted: a server
    or a keyring may write headers anew and packets in another order."""
    r = subprocess.run(["pgpdump", "-i"], input=data, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, check=True, timeout=60)
    packets = []
    for line in r.stdout.decode("utf-8", "replace").splitlines():
        m = re.match(r"^(Old|New): (.*)$", line)
        if m:
            packets.append([m.group(2)])
        elif packets:
            packets[-1].append(line)
    assert packets, r.stderr
    return sorted("\n".join(p) for p in packets)


def new_ring(test, name="ring.srl"):
    """An empty keyring and a new trust database in the test's directory,
    for a fetch to import into: (keyring, trust database)."""
    ring = test.write_file(name, b"")
    tdb = test.path(name + ".trustdb")
    srlmtest.write_new_trustdb(tdb)
    return ring, tdb


def fixture_copy(test):
    """A copy of the fixture keyring in the test's directory (a run may leave
    lock files beside a keyring it reads)."""
    return test.write_file("fixture.srl", keyringtest.read(fixture_keyring()))


# ---- Armor, written here so that the tests do not rely on the program's --

def dearmor(text):
    """The binary data of the first armored block in text (bytes), its
    checksum checked; None when there is none."""
    lines = text.replace(b"\r\n", b"\n").split(b"\n")
    try:
        i = next(k for k, line in enumerate(lines) if line.startswith(b"-----BEGIN PGP "))
    except StopIteration:
        return None
    i += 1
    while lines[i].strip():  # armor headers
        i += 1
    body, crc = b"", None
    for line in lines[i + 1:]:
        if line.startswith(b"-----END PGP "):
            break
        if line.startswith(b"="):
            crc = base64.b64decode(line[1:])
        else:
            body += line.strip()
    data = base64.b64decode(body)
    assert crc is not None and crc24(data) == int.from_bytes(crc, "big"), "armor checksum"
    return data


def packet_set(data):
    """The packets of binary OpenPGP data as a sorted list of (tag, body):
    a server may reorder packets or write their headers anew."""
    return sorted(keyringtest.bodies(data))


# ---- Addresses --------------------------------------------------------------

def port_is_free(addr):
    s = socket.socket()
    try:
        s.bind((addr, HKP_PORT))
        return True
    except OSError:
        return False
    finally:
        s.close()


def loopback_address(first=None):
    """A loopback address whose port 11371 nobody has bound: `first` when it
    is free, else a random one."""
    if first and port_is_free(first):
        return first
    rnd = random.Random()
    for _ in range(200):
        addr = "127.%d.%d.%d" % (rnd.randint(1, 254), rnd.randint(0, 255), rnd.randint(1, 254))
        if port_is_free(addr):
            return addr
    raise RuntimeError("no free loopback address for port %d" % HKP_PORT)


def http_get(addr, path, timeout=10):
    """(status, body) of a GET with Python's own client."""
    try:
        with urllib.request.urlopen("http://%s:%d%s" % (addr, HKP_PORT, path),
                                    timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


# ---- The real keyserver -------------------------------------------------------

class SksServer:
    """Debian's SKS with an empty database in a directory of its own,
    answering HKP on the address; stopped by its process id."""

    def __init__(self, directory):
        self.dir = directory
        self.proc = None
        self.addr = None

    def _layout(self, addr):
        # The Debian build looks for everything below the base directory
        # where the package keeps it below /.
        for d in ("etc/sks", "var/lib/sks", "var/log/sks", "var/run/sks"):
            os.makedirs(os.path.join(self.dir, d), exist_ok=True)
        with open(os.path.join(self.dir, "etc/sks/sksconf"), "w") as f:
            f.write("hkp_address: %s\nhkp_port: %d\nrecon_address: %s\nrecon_port: %d\n"
                    "pagesize: 16\nptree_pagesize: 16\n"
                    % (addr, HKP_PORT, addr, HKP_PORT - 1))

    def start(self):
        for attempt in range(5):
            addr = loopback_address("127.0.0.1" if attempt == 0 else None)
            self._layout(addr)
            db = os.path.join(self.dir, "var/lib/sks/DB")
            shutil.rmtree(db, ignore_errors=True)
            log = open(os.path.join(self.dir, "sks.log"), "ab")
            subprocess.run([SKS, "build", "-basedir", self.dir, "-stdoutlog"],
                           stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                           check=True, timeout=120)
            self.proc = subprocess.Popen([SKS, "db", "-basedir", self.dir, "-stdoutlog"],
                                         stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                         start_new_session=True)
            log.close()
            self.addr = addr
            if self._wait_ready():
                return self
            self.stop()  # lost the address to someone else: try another
        raise RuntimeError("sks did not start; see %s" % os.path.join(self.dir, "sks.log"))

    def _wait_ready(self, limit=30.0):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                return False
            try:
                status, _ = http_get(self.addr, "/pks/lookup?op=get&search=0x00000000", 2)
                if status in (200, 404):
                    return True
            except OSError:
                pass
            time.sleep(0.05)
        return False

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def lookup(self, keyid):
        """What curl fetches for the key id: (status, body)."""
        r = subprocess.run(["curl", "-s", "-m", "20", "-w", "\n%{http_code}",
                            "http://%s:%d/pks/lookup?op=get&search=0x%s"
                            % (self.addr, HKP_PORT, keyid)],
                           stdout=subprocess.PIPE, check=True, timeout=30)
        body, _, code = r.stdout.rpartition(b"\n")
        return int(code), body

    def add(self, armored):
        """Uploads armored keys with curl: the status and body."""
        r = subprocess.run(["curl", "-s", "-m", "20", "-w", "\n%{http_code}",
                            "--data-urlencode", "keytext@-",
                            "http://%s:%d/pks/add" % (self.addr, HKP_PORT)],
                           input=armored, stdout=subprocess.PIPE, check=True, timeout=30)
        body, _, code = r.stdout.rpartition(b"\n")
        return int(code), body


# ---- Servers that misbehave ---------------------------------------------------

def read_request(conn, limit=1 << 20):
    """The request bytes: the header block and, when it declares one, the
    body (or what came until the client half-closed)."""
    data = b""
    conn.settimeout(10)
    try:
        while b"\n\n" not in data.replace(b"\r\n", b"\n") and len(data) < limit:
            chunk = conn.recv(65536)
            if not chunk:
                return data
            data += chunk
        head = data.replace(b"\r\n", b"\n").split(b"\n\n", 1)[0]
        m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
        if m:
            want = int(m.group(1))
            while len(data) - data.replace(b"\r\n", b"\n").find(b"\n\n") < want + 2 \
                    and len(data) < limit:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
    except OSError:
        pass
    return data


class HostileServer:
    """An HTTP server on the address that answers every request through
    `behave(conn, request, server)`; it counts and keeps the requests."""

    def __init__(self, behave, addr=None):
        self.behave = behave
        self.addr = addr or loopback_address()
        self.requests = []
        self.stopping = threading.Event()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((self.addr, HKP_PORT))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.threads = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            t = threading.Thread(target=self._handle, args=(conn,), daemon=True)
            t.start()
            self.threads.append(t)

    def _handle(self, conn):
        try:
            req = read_request(conn)
            self.requests.append(req)
            self.behave(conn, req, self)
        except OSError:
            pass
        finally:
            conn.close()

    def stop(self):
        self.stopping.set()
        # Shutting the listening socket down wakes the accept at once.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(5)
        for t in self.threads:
            t.join(10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def send_all(conn, data):
    conn.settimeout(30)
    conn.sendall(data)


def answer(status_line, body=b"", headers=b""):
    """A behaviour that sends a complete response and closes."""
    def behave(conn, req, server):
        send_all(conn, status_line + headers + b"\r\n" + body)
    return behave


def stall(conn, req, server):
    """Takes the request and then says nothing until the test ends."""
    server.stopping.wait(120)


def endless(prefix, chunk):
    """Sends the prefix, then the chunk again and again until the client
    goes away (or the test ends)."""
    def behave(conn, req, server):
        send_all(conn, prefix)
        while not server.stopping.is_set():
            conn.sendall(chunk)
    return behave


def trickle(prefix, interval):
    """Sends the prefix, then one byte every interval seconds for ever."""
    def behave(conn, req, server):
        send_all(conn, prefix)
        while not server.stopping.wait(interval):
            conn.sendall(b"x")
    return behave


class BlackHole:
    """A listening socket that never accepts. With `full`, its queue is
    filled first, so that a new connection is never even set up."""

    def __init__(self, full):
        self.addr = loopback_address()
        self.sock = socket.socket()
        self.sock.bind((self.addr, HKP_PORT))
        self.sock.listen(0)
        self.fillers = []
        if full:
            c = socket.socket()
            c.connect((self.addr, HKP_PORT))
            self.fillers.append(c)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for c in self.fillers:
            c.close()
        self.sock.close()


# ---- The driver ---------------------------------------------------------------

class Run:
    def __init__(self, rc, out, err, seconds, maxrss_kib):
        self.rc = rc
        self.out = out
        self.err = err
        self.seconds = seconds
        self.maxrss_kib = maxrss_kib

    @property
    def out_lines(self):
        return self.out.decode("utf-8", "replace").splitlines()

    @property
    def err_lines(self):
        return self.err.decode("utf-8", "replace").splitlines()

    def __repr__(self):
        return "Run(rc=%r, out=%r, err=%r, seconds=%.2f, maxrss=%d KiB)" % (
            self.rc, self.out[:3000], self.err[:3000], self.seconds, self.maxrss_kib)


def run_tool(test, *args, stdin=b"", timeout=180):
    """Runs hkptool in the test's home and measures its time and peak
    memory (as the tool reports it)."""
    fd, peak = tempfile.mkstemp(prefix="peak-", dir=test.tmp)
    os.close(fd)
    argv = [HKPTOOL, "--peak", peak] + [str(a) for a in args]
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=test.env(), cwd=test.tmp,
                            start_new_session=True)
    out_chunks, err_chunks = [], []

    def pump(src, dst):
        for chunk in iter(lambda: src.read(65536), b""):
            dst.append(chunk)

    readers = [threading.Thread(target=pump, args=(proc.stdout, out_chunks)),
               threading.Thread(target=pump, args=(proc.stderr, err_chunks))]
    for t in readers:
        t.start()
    try:
        proc.stdin.write(stdin)
        proc.stdin.close()
    except BrokenPipeError:
        pass
    timer = threading.Timer(timeout, proc.kill)
    timer.start()
    proc.wait()
    seconds = time.monotonic() - start
    timer.cancel()
    for t in readers:
        t.join()
    proc.stdout.close()
    proc.stderr.close()
    try:
        with open(peak) as f:
            maxrss = int(f.read())
        os.unlink(peak)
    except (OSError, ValueError):
        maxrss = -1
    return Run(proc.returncode, b"".join(out_chunks), b"".join(err_chunks), seconds, maxrss)
