"""The keyserver client against servers that misbehave (a hostile HTTP server
of the tests' own), that are down, or that swallow connections: every case
ends within its time limit with the client's messages, imports nothing it
was not asked for into the keyring, and keeps its memory bounded. The time
limits are set short here (connect 1 s, inactivity 1 s, whole request 4 s);
test_hkp_timeouts.py checks the real ones."""

import os
import random
import urllib.parse
import zlib

import hkptest
import srlmtest
import trustdbreader
from hkptest import (IVAN, JUDY, KEN, HostileServer, BlackHole, answer, armor, endless,
                     fixture_keyblock, packet_set, stall, trickle)

TIMEOUTS = "1000,1000,4000"
OK = b"HTTP/1.0 200 OK\r\n"
KEYRING = hkptest.keyringtest.read(hkptest.fixture_keyring())
SECRING = hkptest.keyringtest.read(os.path.join(hkptest.SHARED_KEYS, "secring.pgp"))


def raw(data):
    """Sends exactly these bytes and closes."""
    def behave(conn, req, server):
        hkptest.send_all(conn, data)
    return behave


def page(body):
    return answer(OK, body, b"Content-Type: text/html\r\n")


def compressed(data):
    """A compressed data packet (deflate) holding the data."""
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    body = b"\x01" + c.compress(data) + c.flush()
    return b"\xc8\xff" + len(body).to_bytes(4, "big") + body


def ivan_with_judys_subkey():
    ivan = hkptest.keyringtest.packets(fixture_keyblock("ivan"))
    judy = hkptest.keyringtest.packets(fixture_keyblock("judy"))
    assert [p[0] for p in ivan[:3]] == [6, 13, 2] and [p[0] for p in judy[3:]] == [14, 2]
    return b"".join(p[1] for p in ivan[:3] + judy[3:])


IMPORTED_JUDY = ["hkptool:[stream]: key 88E894C8: public key imported",
                 "hkptool: Total number processed: 1",
                 "hkptool:               imported: 1"]


class HostileTest(srlmtest.TestCase):
    def tool(self, addr, *args):
        return hkptest.run_tool(self, "--timeouts", TIMEOUTS, "--keyserver", addr, *args)

    def send(self, addr, *args):
        return self.tool(addr, "--keyring", hkptest.fixture_copy(self), "send", *args)

    def fetch(self, addr, *keyids):
        """The run and what it left in a new keyring (None when it stayed
        empty and the trust database learnt of no key)."""
        ring, tdb = hkptest.new_ring(self)
        r = self.tool(addr, "--keyring", ring, "--trustdb", tdb, "fetch", *keyids)
        data = self.read_file(ring)
        lids = trustdbreader.TrustDB.read(tdb).lids()
        self.assertEqual(len(lids), 1 if data else 0, r)
        return r, data or None

    def baseline_rss(self):
        with HostileServer(answer(b"HTTP/1.0 404 Not found\r\n")) as srv:
            return self.fetch(srv.addr, JUDY[1])[0].maxrss_kib

    def test_fetch_from_bad_servers(self):
        base = self.baseline_rss()
        header_lines = b"X-Filler: " + b"a" * 88 + b"\r\n"
        net = ["hkptool: can't get key from keyserver: network error"]
        not_found = ["hkptool: can't get key from keyserver: public key not found"]
        # (name, server, what follows the request line on standard error,
        # the result, the most seconds it may take)
        cases = [
            ("no status line", raw(b"<html>key?</html>\r\n"),
             ["hkptool: can't get key from keyserver: status=0"], "network error", 3),
            ("status 2000", raw(b"HTTP/1.0 2000 Bad\r\n\r\n" + armor(KEYRING)), net,
             "network error", 3),
            ("10 MB of header lines", raw(OK + header_lines * 100000), net, "network error", 3),
            ("one 10 MB header line", raw(OK + b"X: " + b"a" * 10000000 + b"\r\n\r\n"), net,
             "network error", 3),
            ("a million empty lines", raw(b"\r\n" * 1000000 + OK + b"\r\n"), net,
             "network error", 3),
            ("endless body", endless(OK + b"\r\n", b"A" * 65536), net, "network error", 4),
            ("4 GB declared", raw(OK + b"Content-Length: 4294967296\r\n\r\n" + armor(KEYRING)),
             net, "network error", 2),
            ("stalls after the request", stall, net, "network error", 2.5),
            ("a byte now and then", trickle(OK + b"\r\n", 0.25), net, "network error", 5.5),
            ("closes inside the body",
             raw(OK + b"Content-Length: 5000\r\n\r\n" + armor(fixture_keyblock("judy"))[:900]),
             net, "network error", 3),
            ("404 page", answer(b"HTTP/1.0 404 Not found\r\n", b"<html>No results</html>"),
             ["hkptool: can't get key from keyserver: status=404"], "public key not found", 3),
            ("500 page", answer(b"HTTP/1.0 500 Internal Server Error\r\n",
                                b"<html>" + armor(fixture_keyblock("judy")) + b"</html>"),
             ["hkptool: can't get key from keyserver: status=500"], "network error", 3),
            ("a page without keys", page(b"<html>nothing here</html>\r\n"),
             ["hkptool: no valid OpenPGP data found."] + not_found, "public key not found", 3),
            ("secret keys armored", page(armor(SECRING, "PRIVATE KEY BLOCK")),
             ["hkptool: key D46EFDD2: not the requested key - skipped",
              "hkptool: key 88E894C8: not the requested key - skipped"] + not_found,
             "public key not found", 3),
            ("secret keys as binary", raw(OK + b"\r\n" + SECRING),
             ["hkptool: key D46EFDD2: not the requested key - skipped",
              "hkptool: key 88E894C8: not the requested key - skipped"] + not_found,
             "public key not found", 3),
            ("armor with a wrong checksum",
             page(b"<pre>" + armor(fixture_keyblock("judy"), crc=0x123456) + b"</pre>"),
             None, "public key not found", 3),
            ("armor cut before its checksum",
             page(b"<pre>" + armor(fixture_keyblock("judy")).split(b"\n=")[0] + b"\n"), None,
             "public key not found", 3),
            ("a malformed armor header",
             page(b"-----BEGIN PGP PUBLIC KEY BLOCK-----\nno colon here\n\n" +
                  armor(fixture_keyblock("judy")).split(b"\n\n", 1)[1]),
             None, "public key not found", 3),
        ]
        for name, behave, err, result, seconds in cases:
            with self.subTest(case=name), HostileServer(behave) as srv:
                r, data = self.fetch(srv.addr, JUDY[1])
                self.assertEqual(r.out_lines, ["fetch %s: %s" % (JUDY[1], result)], r)
                self.assertEqual(r.rc, 2, r)
                self.assertEqual(r.err_lines[0],
                                 "hkptool: requesting key 88E894C8 from %s ..." % srv.addr)
                if err is not None:
                    self.assertEqual(r.err_lines[1:], err, r)
                else:
                    # The armor reader says what it found; the fetch ends
                    # with nothing.
                    self.assertEqual(r.err_lines[-1], not_found[0], r)
                self.assertIsNone(data)
                self.assertLess(r.seconds, seconds, r)
                # At most the 16 MiB body and its copies (a sanitizer build
                # keeps the buffers it outgrew for a while); an unbounded
                # reader would take gigabytes within the time limit.
                self.assertGreater(r.maxrss_kib, 0, r)
                self.assertLess(r.maxrss_kib - base, 96 * 1024, r)
                self.assertEqual(srv.requests[:1], [
                    b"GET /pks/lookup?op=get&search=0x88E894C8 HTTP/1.0\r\n\n"])

    def test_fetch_imports_only_the_key_asked_for(self):
        # The server answers every key it has, as SKS does for a short key
        # ID: only Judy's keyblock is stored, whichever of her IDs was asked
        # for and however the keys came, also when more keys hide in
        # compressed data inside her keyblock.
        others = {"hkptool: key D46EFDD2: not the requested key - skipped",
                  "hkptool: key 5A763B61: not the requested key - skipped"}
        judy = fixture_keyblock("judy")
        bodies = [
            ("armored in a page", page(b"<html><pre>\n" + armor(KEYRING) + b"</pre></html>")),
            ("binary", raw(OK + b"Content-Type: application/pgp-keys\r\n\r\n" + KEYRING)),
            ("two armors", page(armor(fixture_keyblock("ivan")) + b"\n" + armor(KEYRING))),
            ("exact length", raw(OK + b"content-LENGTH: %d\r\n\r\n" % len(KEYRING) + KEYRING)),
            ("keys compressed inside the keyblock",
             page(armor(judy + compressed(fixture_keyblock("ivan") + fixture_keyblock("ken"))))),
            ("keys compressed inside the keyblock, twice",
             page(armor(judy + compressed(compressed(fixture_keyblock("ken")))))),
            # Ivan's keyblock with Judy's subkey and its binding copied in:
            # the binding is no good for Ivan's key.
            ("her subkey copied into another keyblock",
             page(armor(ivan_with_judys_subkey() + judy))),
        ]
        for name, behave in bodies:
            for keyid in (JUDY[1], JUDY[2]):
                with self.subTest(case=name, keyid=keyid), HostileServer(behave) as srv:
                    r, data = self.fetch(srv.addr, keyid)
                    self.assertEqual(r.rc, 0, r)
                    self.assertEqual(r.out_lines, ["fetch %s: okay" % keyid], r)
                    lines = r.err_lines[1:]
                    self.assertEqual([line for line in lines if line not in others],
                                     IMPORTED_JUDY, r)
                    self.assertNotEqual(lines, IMPORTED_JUDY, r)
                    self.assertEqual(packet_set(data), packet_set(judy))
        # Compressed data holding the whole answer is no keyblock, and a
        # subkey without its good binding does not bring its keyblock in:
        # nothing.
        for name, body, keyid in (("compressed answer", compressed(KEYRING), JUDY[1]),
                                  ("copied subkey", ivan_with_judys_subkey(), JUDY[2])):
            with self.subTest(case=name), HostileServer(page(armor(body))) as srv:
                r, data = self.fetch(srv.addr, keyid)
                self.assertEqual((r.rc, r.out_lines),
                                 (2, ["fetch %s: public key not found" % keyid]), r)
                self.assertIsNone(data)

    def test_fetch_from_servers_that_are_down_or_swallow_connections(self):
        net = ["hkptool: can't get key from keyserver: network error"]
        down = hkptest.loopback_address()  # nobody listens there
        cases = [("down", None, 1), ("black hole", True, 2.5),
                 ("listens and never accepts", False, 2.5)]
        for name, full, seconds in cases:
            with self.subTest(case=name):
                if full is None:
                    r, data = self.fetch(down, KEN[1])
                else:
                    with BlackHole(full) as hole:
                        r, data = self.fetch(hole.addr, KEN[1])
                self.assertEqual((r.rc, r.out_lines), (2, ["fetch %s: network error" % KEN[1]]), r)
                self.assertEqual(r.err_lines[1:], net, r)
                self.assertIsNone(data)
                self.assertLess(r.seconds, seconds, r)

    def test_fetch_limits_per_run(self):
        # A message naming a thousand unknown signers: at most five requests,
        # each key ID at most once.
        rnd = random.Random(21)
        keyids = ["%016X" % rnd.getrandbits(64) for _ in range(1000)]
        asked = keyids[:3] + keyids[:3] + keyids[3:]
        with HostileServer(answer(b"HTTP/1.0 404 Not found\r\n")) as srv:
            r = self.tool(srv.addr, "fetch", *asked)
        self.assertEqual(r.rc, 2, r)
        self.assertEqual(len(srv.requests), 5, r)
        self.assertEqual(srv.requests, [
            b"GET /pks/lookup?op=get&search=0x%s HTTP/1.0\r\n\n" % k[8:].encode()
            for k in keyids[:5]])
        want = ["fetch %s: public key not found" % k for k in asked[:8]]
        want += ["fetch %s: resource limit" % k for k in asked[8:]]
        self.assertEqual(r.out_lines, want)
        self.assertEqual(r.err_lines[-1],
                         "hkptool: no more than 5 keys are requested from the keyserver in one run")
        self.assertEqual(len(r.err_lines), 5 * 2 + 1, r)

    def test_no_more_requests_after_a_network_failure(self):
        with HostileServer(stall) as srv:
            r = self.tool(srv.addr, "fetch", IVAN[1], JUDY[1], KEN[1])
        self.assertEqual(len(srv.requests), 1)
        self.assertEqual(r.out_lines, ["fetch %s: network error" % IVAN[1],
                                       "fetch %s: resource limit" % JUDY[1],
                                       "fetch %s: resource limit" % KEN[1]])
        self.assertEqual(r.err_lines[1:], [
            "hkptool: can't get key from keyserver: network error",
            "hkptool: the keyserver failed before: no more keys are requested in this run"])
        self.assertLess(r.seconds, 2.5, r)

    def test_send_keys_request(self):
        # What goes on the wire: the request line, Content-Length of the
        # body, then "keytext=" and the form-encoded armor of exactly the
        # keys asked for.
        with HostileServer(answer(OK, b"ok")) as srv:
            r = self.send(srv.addr, "judy", "ken")
        self.assertEqual((r.rc, r.out_lines), (0, ["send: okay"]), r)
        self.assertEqual(r.err_lines, ["hkptool: success sending to `%s' (status=200)" % srv.addr])
        req = srv.requests[0]
        head, body = req.split(b"\n\n", 1)
        self.assertEqual(head.split(b"\r\n")[0], b"POST /pks/add HTTP/1.0")
        self.assertEqual(head.split(b"\r\n")[1:], [b"Content-Length: %d" % len(body)])
        self.assertTrue(body.startswith(b"keytext=") and body.endswith(b"\n"))
        value = body[8:-1]
        self.assertRegex(value, rb"^[A-Za-z0-9+%-]*$")
        text = urllib.parse.unquote_to_bytes(value.replace(b"+", b" "))
        self.assertTrue(text.startswith(b"-----BEGIN PGP PUBLIC KEY BLOCK-----\n"), text)
        # The dispatcher lists the names last first; the packet writer may
        # choose other headers than the fixture file has.
        sent = hkptest.keyringtest.keyblocks(hkptest.dearmor(text))
        self.assertEqual([packet_set(b) for b in sent],
                         [packet_set(fixture_keyblock("ken")), packet_set(fixture_keyblock("judy"))])

    def test_send_keys_to_bad_servers(self):
        addr_marker = "ADDR"
        cases = [
            ("rejected", page(b"<html><body>Add failed: bad \x1b[31mkey\x07 \x00here<br>"
                              b"</body></html>"),
             ["hkptool: failed sending to `ADDR': bad \\x1b[31mkey\\x07 \\0here"],
             "network error", 3),
            ("rejected without a reason", page(b"Add failed"),
             ["hkptool: failed sending to `ADDR': Add failed"], "network error", 3),
            ("a long reason", page(b"Add failed: " + b"r" * 5000),
             ["hkptool: failed sending to `ADDR': " + "r" * 200], "network error", 3),
            ("500", answer(b"HTTP/1.0 500 Internal Server Error\r\n", b"oops"),
             ["hkptool: failed sending to `ADDR': status=500"], "network error", 3),
            ("no status line", raw(b"thanks\r\n"),
             ["hkptool: failed sending to `ADDR': status=0"], "network error", 3),
            ("status 2000", raw(b"HTTP/1.0 2000 OK\r\n\r\n"),
             ["hkptool: error sending to `ADDR': network error"], "network error", 3),
            ("10 MB of header lines", raw(OK + b"X: y\r\n" * 2000000),
             ["hkptool: error sending to `ADDR': network error"], "network error", 3),
            ("stalls", stall, ["hkptool: error sending to `ADDR': network error"],
             "network error", 2.5),
            ("closes inside the body", raw(OK + b"Content-Length: 50\r\n\r\nAdd"),
             ["hkptool: error sending to `ADDR': network error"], "network error", 3),
            # An endless answer to an upload is read only as far as needed.
            ("endless body", endless(OK + b"\r\n", b"x" * 65536),
             ["hkptool: success sending to `ADDR' (status=200)"], "okay", 3),
            ("2xx", answer(b"HTTP/1.0 202 Accepted\r\n"),
             ["hkptool: success sending to `ADDR' (status=202)"], "okay", 3),
        ]
        for name, behave, err, result, seconds in cases:
            with self.subTest(case=name), HostileServer(behave) as srv:
                r = self.send(srv.addr, "ivan")
                self.assertEqual(r.out_lines, ["send: %s" % result], r)
                self.assertEqual(r.rc, 0 if result == "okay" else 2, r)
                self.assertEqual(r.err_lines, [e.replace(addr_marker, srv.addr) for e in err], r)
                self.assertLess(r.seconds, seconds, r)

        for name, full in (("down", None), ("black hole", True)):
            with self.subTest(case=name):
                if full is None:
                    r = self.send(hkptest.loopback_address(), "ivan")
                else:
                    with BlackHole(full) as hole:
                        r = self.send(hole.addr, "ivan")
                self.assertEqual((r.rc, r.out_lines), (2, ["send: network error"]), r)
                self.assertRegex(r.err_lines[0], r"^hkptool: can't connect to `127\.[0-9.]+': "
                                 r"network error$")
                self.assertLess(r.seconds, 2.5, r)

    def test_verbose_answer_is_escaped_and_bounded(self):
        body = b"line one\x1b[2J\r\n\x9b31m\tline two\n" + b"z" * 200000
        with HostileServer(page(body)) as srv:
            r = self.tool(srv.addr, "--verbose", "--keyring", hkptest.fixture_copy(self), "send",
                          "ivan")
        self.assertEqual(r.rc, 0, r)
        lines = r.out.split(b"\n")
        self.assertEqual(lines[0], b"line one\\x1b[2J")
        self.assertEqual(lines[1], b"\x9b31m\\x09line two")
        self.assertEqual(lines[2], b"z" * (64 * 1024 - len(body.split(b"z")[0])))
        self.assertEqual(lines[3:], [b"send: okay", b""])

    def test_keyserver_names(self):
        # The port is the keyserver's own: a name with a port of its own is no
        # URL the client takes; no keyserver at all is said only when sending.
        for name in ("host:99999", "host:abc", "host:8080", "a b", "h`"):
            with self.subTest(name=name):
                r = self.send(name, "ivan")
                self.assertEqual(r.rc, 2, r)
                self.assertEqual(r.err_lines, ["hkptool: can't connect to `%s': bad URI" % name])
                r, _ = self.fetch(name, IVAN[1])
                self.assertEqual(r.err_lines[1:], ["hkptool: can't get key from keyserver: "
                                                   "bad URI"], r)
        r = hkptest.run_tool(self, "--keyring", hkptest.fixture_copy(self), "send", "ivan")
        self.assertEqual((r.rc, r.out_lines, r.err_lines),
                         (2, ["send: no keyserver"],
                          ["hkptool: no keyserver known (use option --keyserver)"]), r)
        r = hkptest.run_tool(self, "fetch", IVAN[1])
        self.assertEqual((r.rc, r.out_lines, r.err_lines),
                         (2, ["fetch %s: no keyserver" % IVAN[1]], []), r)


if __name__ == "__main__":
    srlmtest.main()
