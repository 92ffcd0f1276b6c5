"""Keyserver transfer against a real keyserver: Debian's SKS, started with
an empty database for each test. The program sends keys (--send-keys) and
curl fetches them back; keys put on the server with curl are fetched into a
keyring of the test's through hkptool, which calls the fetch that signature
checking makes (test_verify_keyserver.py checks a signature by a key only
the server holds). Packets are compared with the fixture keys by the
fixtures' own packet reader and by pgpdump."""

import random

import hkptest
import srlmtest
import trustdbreader
from hkptest import IVAN, JUDY, KEN, PEOPLE, dearmor, fixture_keyblock, packet_set


class SksCase(srlmtest.TestCase):
    def setUp(self):
        super().setUp()
        self.sks = hkptest.SksServer(self.path("sks")).start()
        self.addCleanup(self.sks.stop)
        self.addr = self.sks.addr

    def put(self, data):
        status, body = self.sks.add(hkptest.armor(data))
        self.assertEqual(status, 200, body)
        self.assertIn(b"added successfully", body)


class SendKeysTest(SksCase):
    def setUp(self):
        super().setUp()
        self.ring = hkptest.fixture_copy(self)

    def send(self, *words):
        return self.run_srlm("--keyring", self.ring, "--keyserver", self.addr, *words)

    def success(self):
        return ["srlm: success sending to `%s' (status=200)" % self.addr]

    def assert_served(self, person):
        """curl gets the person's key by either short key ID, holding the
        same packets as the fixture."""
        name, primary, sub = person
        want = fixture_keyblock(name)
        for keyid in (primary[8:], sub[8:]):
            status, body = self.sks.lookup(keyid)
            self.assertEqual(status, 200, (keyid, body[:300]))
            self.assertIn(b"<pre>", body)  # SKS wraps the armor in a page
            got = dearmor(body)
            self.assertEqual(packet_set(got), packet_set(want))
            self.assertEqual(hkptest.pgpdump_packets(got), hkptest.pgpdump_packets(want))

    def assert_not_served(self, person):
        for keyid in person[1:]:
            self.assertEqual(self.sks.lookup(keyid[8:])[0], 404, keyid)

    def test_one_name_at_a_time(self):
        for person in PEOPLE:
            self.assert_not_served(person)
        for i, person in enumerate(PEOPLE):
            with self.subTest(person=person[0]):
                r = self.send("--batch", "--send-keys", "%s@example.net" % person[0])
                self.check(r, rc=0, out=b"", err=self.success())
                self.assert_served(person)
                for later in PEOPLE[i + 1:]:
                    self.assert_not_served(later)

    def test_several_names_in_one_request(self):
        # By name, by address and by key ID; one that matches nothing is
        # reported and the rest still goes.
        r = self.send("--batch", "--send-keys", "Ivan", "judy@example.net", "nobody",
                      "5B6504F05A763B61")
        self.check(r, rc=2, out=b"", err=[
            "srlm: nobody: user not found: public key not found"] + self.success())
        for person in PEOPLE:
            self.assert_served(person)

    def test_verbose_shows_the_answer(self):
        r = self.send("--batch", "--verbose", "--send-keys", "judy")
        self.assertEqual(r.rc, 0, r)
        self.assertIn(b"<html><body>Key block added to key server database.\n", r.out)
        self.assertEqual(r.err_lines[-1:], self.success(), r)
        self.assert_served(JUDY)

    def test_without_names(self):
        # Not in batch mode without --yes, nor without a terminal to ask.
        for words in (["--batch"], []):
            r = self.send(*words, "--send-keys")
            self.assertEqual(r.rc, 2, r)
            for person in PEOPLE:
                self.assert_not_served(person)
        r = self.send("--batch", "--yes", "--send-keys")
        self.check(r, rc=0, out=b"", err=self.success())
        for person in PEOPLE:
            self.assert_served(person)

    def test_a_rejected_upload_is_a_failure(self):
        # SKS answers "200 OK" with "Add failed: ..." for a block that does
        # not start with a key (the export never writes one: the driver
        # sends it).
        lone_signature = hkptest.keyringtest.packets(fixture_keyblock("ivan"))[2][1]
        sig = self.write_file("sig.pgp", lone_signature)
        r = hkptest.run_tool(self, "--keyserver", self.addr, "--export-file", sig, "send", "x")
        self.assertEqual(r.rc, 2, r)
        self.assertEqual(r.err_lines, [
            "hkptool: failed sending to `%s': Malformed Key --- unexpected packet type and/or "
            "order of packets" % self.addr])
        self.assertEqual(r.out_lines, ["send: network error"])


class FetchTest(SksCase):
    def fetch(self, *keyids, ring=None):
        """hkp_fetch_key of each key ID in one run, into the keyring (a new
        one unless given): the run, the keyring's bytes, the trust database."""
        if ring is None:
            ring, tdb = hkptest.new_ring(self)
        else:
            tdb = ring + ".trustdb"
        r = hkptest.run_tool(self, "--keyserver", self.addr, "--keyring", ring,
                             "--trustdb", tdb, "fetch", *keyids)
        return r, self.read_file(ring), trustdbreader.TrustDB.read(tdb)

    def imported(self, keyid8):
        return ["hkptool:[stream]: key %s: public key imported" % keyid8,
                "hkptool: Total number processed: 1",
                "hkptool:               imported: 1"]

    def test_by_primary_key_and_subkey_id(self):
        self.put(hkptest.keyringtest.read(hkptest.fixture_keyring()))
        for name, primary, sub in PEOPLE:
            for keyid in (primary, sub):
                with self.subTest(keyid=keyid):
                    r, ring, tdb = self.fetch(keyid)
                    self.assertEqual(r.rc, 0, r)
                    self.assertEqual(r.err_lines, [
                        "hkptool: requesting key %s from %s ..." % (keyid[8:], self.addr)]
                        + self.imported(primary[8:]), r)
                    self.assertEqual(r.out_lines, ["fetch %s: okay" % keyid])
                    # Only the key asked for, complete, and known to the
                    # trust database (the import was not fast).
                    want = fixture_keyblock(name)
                    self.assertEqual(packet_set(ring), packet_set(want))
                    self.assertEqual(hkptest.pgpdump_packets(ring), hkptest.pgpdump_packets(want))
                    self.assertEqual(len(tdb.lids()), 1, tdb.summary())
                    self.assertIsNotNone(tdb.dir_of_fingerprint(hkptest.fingerprint(want)))
        # Fetched again into the keyring that has it: nothing changes.
        ring, _ = hkptest.new_ring(self)
        self.fetch(KEN[1], ring=ring)
        before = self.read_file(ring)
        r, after, _ = self.fetch(KEN[2], ring=ring)
        self.assertEqual((r.rc, r.out_lines), (0, ["fetch %s: okay" % KEN[2]]), r)
        self.assertEqual(r.err_lines[1:], ["hkptool:[stream]: key 5A763B61: not changed",
                                           "hkptool: Total number processed: 1",
                                           "hkptool:              unchanged: 1"], r)
        self.assertEqual(after, before)

    def test_a_key_the_server_lacks(self):
        self.put(fixture_keyblock("ivan"))
        r, ring, tdb = self.fetch(JUDY[1])
        self.assertEqual(r.rc, 2, r)
        self.assertEqual(r.err_lines, [
            "hkptool: requesting key 88E894C8 from %s ..." % self.addr,
            "hkptool: can't get key from keyserver: status=404"])
        self.assertEqual(r.out_lines, ["fetch %s: public key not found" % JUDY[1]])
        self.assertEqual((ring, tdb.lids()), (b"", []))
        self.assertLess(r.seconds, 5, r)

    def test_only_the_exact_key_id(self):
        # SKS finds Ivan by the low 32 bits; the high ones differ, so it is
        # not the key asked for and nothing is imported.
        self.put(fixture_keyblock("ivan"))
        other = "00000000" + IVAN[1][8:]
        r, ring, tdb = self.fetch(other, other)
        self.assertEqual(r.rc, 2, r)
        self.assertEqual(r.err_lines, [
            "hkptool: requesting key D46EFDD2 from %s ..." % self.addr,
            "hkptool: key D46EFDD2: not the requested key - skipped",
            "hkptool: can't get key from keyserver: public key not found"])
        # The second time the answer is known: no second request.
        self.assertEqual(r.out_lines, ["fetch %s: public key not found" % other] * 2)
        self.assertEqual((ring, tdb.lids()), (b"", []))

    def test_a_key_with_the_same_short_id_is_not_planted(self):
        # A version 3 RSA key's ID is the low 64 bits of its modulus, so
        # anyone can make one with Judy's short ID; SKS then answers both
        # keys for her ID. Only Judy's key is stored.
        def mpi(n):
            return n.bit_length().to_bytes(2, "big") + n.to_bytes((n.bit_length() + 7) // 8, "big")
        n = (random.Random(21).getrandbits(1024) | 1 << 1023) & ~0xFFFFFFFF | 0x88E894C8
        body = b"\x03" + (1104570000).to_bytes(4, "big") + b"\0\0\x01" + mpi(n) + mpi(65537)
        uid = b"Judy Example <judy@example.net>"
        forged = b"\x99" + len(body).to_bytes(2, "big") + body + b"\xb4" + bytes([len(uid)]) + uid
        self.put(forged)
        self.put(fixture_keyblock("judy"))
        served = dearmor(self.sks.lookup("88E894C8")[1])
        # (SKS keeps the forged key, without its unsigned user ID.)
        self.assertEqual(sorted(packet_set(b) for b in hkptest.keyringtest.keyblocks(served)),
                         sorted([packet_set(forged)[:1], packet_set(fixture_keyblock("judy"))]))
        r, ring, tdb = self.fetch(JUDY[1])
        self.assertEqual((r.rc, r.out_lines), (0, ["fetch %s: okay" % JUDY[1]]), r)
        self.assertEqual(sorted(r.err_lines[1:]), sorted(
            ["hkptool: key 88E894C8: not the requested key - skipped"] + self.imported("88E894C8")),
            r)
        self.assertEqual(packet_set(ring), packet_set(fixture_keyblock("judy")))
        self.assertEqual(len(tdb.lids()), 1)


if __name__ == "__main__":
    srlmtest.main()
