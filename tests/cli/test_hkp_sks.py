"""Keyserver transfer against a real keyserver: Debian's SKS, started with
an empty database for each test. Keys are sent through the client and
fetched back with curl, put on the server with curl and fetched through the
client; the packets are compared with the fixture keys by the fixtures' own
packet reader.

Until the program exports and imports keys, the client runs in the hkptool
driver: the keys it sends are the fixture keyblocks as the packet writer
writes them, and what a fetch would import is written to a file."""

import os

import hkptest
import srlmtest
from hkptest import IVAN, JUDY, KEN, PEOPLE, dearmor, packet_set, fixture_keyblock


class SksTest(srlmtest.TestCase):
    def setUp(self):
        super().setUp()
        self.sks = hkptest.SksServer(self.path("sks")).start()
        self.addCleanup(self.sks.stop)
        self.addr = self.sks.addr

    def tool(self, *args, **kw):
        return hkptest.run_tool(self, "--keyserver", self.addr,
                                "--keyring", hkptest.fixture_keyring(), *args, **kw)

    def assert_served(self, person):
        """curl gets the person's key by either short key ID, holding the
        same packets as the fixture."""
        name, primary, sub = person
        for keyid in (primary[8:], sub[8:]):
            status, body = self.sks.lookup(keyid)
            self.assertEqual(status, 200, (keyid, body[:300]))
            self.assertIn(b"<pre>", body)  # SKS wraps the armor in a page
            self.assertEqual(packet_set(dearmor(body)), packet_set(fixture_keyblock(name)))

    def assert_not_served(self, person):
        for keyid in person[1:]:
            self.assertEqual(self.sks.lookup(keyid[8:])[0], 404, keyid)

    def success(self):
        return ["hkptool: success sending to `%s' (status=200)" % self.addr]

    def test_send_keys_one_name_at_a_time(self):
        for person in PEOPLE:
            self.assert_not_served(person)
        for i, person in enumerate(PEOPLE):
            with self.subTest(person=person[0]):
                r = self.tool("send", "%s@example.net" % person[0])
                self.assertEqual((r.rc, r.out_lines, r.err_lines),
                                 (0, ["send: okay"], self.success()), r)
                self.assert_served(person)
                for later in PEOPLE[i + 1:]:
                    self.assert_not_served(later)

    def test_send_keys_several_names_in_one_request(self):
        r = self.tool("send", "Ivan", "judy@example.net", "5B6504F05A763B61")
        self.assertEqual((r.rc, r.out_lines, r.err_lines), (0, ["send: okay"], self.success()), r)
        for person in PEOPLE:
            self.assert_served(person)

    def test_send_keys_verbose_shows_the_answer(self):
        r = self.tool("--verbose", "send", "judy")
        self.assertEqual(r.rc, 0, r)
        self.assertIn("<html><body>Key block added to key server database.", r.out_lines)
        self.assertEqual(r.out_lines[-1], "send: okay")
        self.assertEqual(r.err_lines, self.success())
        self.assert_served(JUDY)

    def test_send_keys_without_names(self):
        # Not in batch mode without --yes: nothing goes out.
        r = self.tool("--batch", "send")
        self.assertEqual(r.rc, 2, r)
        self.assertEqual(r.err_lines, [
            "hkptool: no user names given: not sending every public key to `%s' without --yes"
            % self.addr])
        for person in PEOPLE:
            self.assert_not_served(person)
        # Without a terminal to ask on, the answer is no.
        r = self.tool("send")
        self.assertEqual(r.rc, 2, r)
        self.assertEqual(r.err_lines[-1], "hkptool: nothing sent to `%s'" % self.addr)
        for person in PEOPLE:
            self.assert_not_served(person)
        r = self.tool("--batch", "--yes", "send")
        self.assertEqual((r.rc, r.out_lines, r.err_lines), (0, ["send: okay"], self.success()), r)
        for person in PEOPLE:
            self.assert_served(person)

    def test_a_rejected_upload_is_a_failure(self):
        # SKS answers "200 OK" with "Add failed: ..." for a block that does
        # not start with a key.
        lone_signature = hkptest.keyringtest.packets(fixture_keyblock("ivan"))[2][1]
        sig = self.write_file("sig.pgp", lone_signature)
        r = self.tool("--export-file", sig, "send", "x")
        self.assertEqual(r.rc, 2, r)
        self.assertEqual(r.err_lines, [
            "hkptool: failed sending to `%s': Malformed Key --- unexpected packet type and/or "
            "order of packets" % self.addr])
        self.assertEqual(r.out_lines, ["send: network error"])

    def fetch(self, *keyids):
        dump = self.path("fetched.pgp")
        if os.path.exists(dump):
            os.unlink(dump)
        r = self.tool("--dump", dump, "fetch", *keyids)
        data = self.read_file(dump) if os.path.exists(dump) else None
        return r, data

    def test_fetch_by_primary_key_and_subkey_id(self):
        status, body = self.sks.add(hkptest.armor(hkptest.keyringtest.read(
            hkptest.fixture_keyring())))
        self.assertEqual(status, 200, body)
        for name, primary, sub in PEOPLE:
            for keyid in (primary, sub):
                with self.subTest(keyid=keyid):
                    r, data = self.fetch(keyid)
                    self.assertEqual(r.rc, 0, r)
                    self.assertEqual(r.err_lines, [
                        "hkptool: requesting key %s from %s ..." % (keyid[8:], self.addr)])
                    self.assertEqual(r.out_lines, [
                        "import %d bytes" % len(data), "fetch %s: okay" % keyid])
                    # Only the key asked for, complete.
                    self.assertEqual(packet_set(data), packet_set(fixture_keyblock(name)))

    def test_fetch_of_a_key_the_server_lacks(self):
        status, body = self.sks.add(hkptest.armor(fixture_keyblock("ivan")))
        self.assertEqual(status, 200, body)
        r, data = self.fetch(JUDY[1])
        self.assertEqual(r.rc, 2, r)
        self.assertEqual(r.err_lines, [
            "hkptool: requesting key 88E894C8 from %s ..." % self.addr,
            "hkptool: can't get key from keyserver: status=404"])
        self.assertEqual(r.out_lines, ["fetch %s: public key not found" % JUDY[1]])
        self.assertIsNone(data)
        self.assertLess(r.seconds, 5, r)

    def test_fetch_takes_only_the_exact_key_id(self):
        # SKS finds Ivan by the low 32 bits; the high ones differ, so it is
        # not the key asked for and nothing is imported.
        status, body = self.sks.add(hkptest.armor(fixture_keyblock("ivan")))
        self.assertEqual(status, 200, body)
        other = "00000000" + IVAN[1][8:]
        r, data = self.fetch(other, other)
        self.assertEqual(r.rc, 2, r)
        self.assertEqual(r.err_lines, [
            "hkptool: requesting key D46EFDD2 from %s ..." % self.addr,
            "hkptool: key D46EFDD2: not the requested key - skipped",
            "hkptool: can't get key from keyserver: public key not found"])
        # The second time the answer is known: no second request.
        self.assertEqual(r.out_lines, ["fetch %s: public key not found" % other] * 2)
        self.assertIsNone(data)


if __name__ == "__main__":
    srlmtest.main()
