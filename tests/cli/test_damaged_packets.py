"""Keyrings and messages with a packet cut short: a length that runs past
the end of the file, a header cut after its tag or inside its length octets,
a secret key without its last checksum octets. Each is an error of that
packet (exit code 2) for the key listing, the signature check, the packet
listing and the secret-key listing; none is read as a shorter packet, as a
packet of length 0, or as the end of the keyring."""

import os

import keyringtest as K
import srlmtest

P = K.pgplib


def raw_packets(data):
    return [raw for _, raw in K.packets(data)]


def long_header(tag):
    """A new-format header claiming 0xFFFFFFFF octets."""
    return bytes([0xC0 | tag, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF])


def cases():
    pub = K.fixture("pubring.pgp")
    pkts = K.packets(pub)
    first_end = [i for i, (t, _) in enumerate(pkts) if t == 6][1]
    kb1 = b"".join(raw for _, raw in pkts[:first_end])
    rest = b"".join(raw for _, raw in pkts[first_end:])
    out = []
    # The second packet of each type claims the rest of the file and more.
    for name, tag, message in (("key", 6, "premature eof while reading packet(6)"),
                               ("subkey", 14, "premature eof while reading packet(14)"),
                               ("signature", 2, "premature eof while reading packet(2)"),
                               ("user id", 13, "packet(13) too short")):
        i = [n for n, (t, _) in enumerate(pkts) if t == tag][1]
        body = P.read_packets(pkts[i][1])[0].body
        data = (b"".join(raw for _, raw in pkts[:i]) + long_header(tag) + body +
                b"".join(raw for _, raw in pkts[i + 1:]))
        out.append(("long " + name, data, message))
    out.append(("long literal", kb1 + long_header(11) + b"b\x01x\0\0\0\0data" + rest,
                "premature eof while reading packet(11)"))
    out.append(("long marker", kb1 + long_header(10) + b"PGP" + rest,
                "premature eof while reading packet(10)"))
    # Old-format headers cut short at the end of the ring.
    for name, tail, message in (("after the tag", b"\x99", "1st length byte missing"),
                                ("in the length", b"\x99\x01", "2nd length byte missing"),
                                ("user id tag", b"\xb4", "1st length byte missing"),
                                ("in a 4-octet length", b"\x9a\x00\x00",
                                 "4 byte length invalid")):
        out.append(("cut " + name, kb1 + tail, "srlm: [don't know]: " + message))
    return out


class DamagedPacketTest(K.KeyringTestCase):

    def home_with(self, name, data):
        path = os.path.join(self.sarlohome, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_public_keyrings_with_a_packet_cut_short(self):
        for what, data, message in cases():
            for cmd in ("--list-keys", "--check-sigs", "--list-packets"):
                with self.subTest(what=what, cmd=cmd):
                    ring = self.home_with("pubring.srl", data)
                    args = [cmd, ring] if cmd == "--list-packets" else [cmd]
                    r = self.run_srlm("--batch", *args)
                    self.assertEqual(r.rc, 2, r)
                    self.assertIn(message if message.startswith("srlm: ")
                                  else "srlm: " + message, r.err_lines, r)
                    if cmd != "--list-packets":
                        self.assertIn("srlm: read_keyblock: read error: invalid packet",
                                      r.err_lines, r)

    def test_a_secret_key_without_its_last_checksum_octets(self):
        sec = K.fixture("secring.pgp")
        first = raw_packets(sec)[0]
        for cut in (1, 2):
            with self.subTest(cut=cut):
                self.home_with("secring.srl", first[:-cut])
                r = self.run_srlm("--batch", "--list-secret-keys")
                self.assertEqual(r.rc, 2, r)
                self.assertIn("srlm: premature eof while reading packet(5)", r.err_lines, r)
                r = self.run_srlm("--batch", "--list-packets",
                                  self.home_with("cut.pgp", first[:-cut]))
                self.assertEqual(r.rc, 2, r)
                self.assertIn("srlm: premature eof while reading packet(5)", r.err_lines, r)
                # The secret values are listed; a checksum that is not there
                # is not.
                self.assertIn(b"\tskey[4]: [160 bits]\n", r.out)
                self.assertNotIn(b"checksum", r.out)
        # Whole, the same key lists its checksum and nothing is wrong.
        self.home_with("secring.srl", first)
        r = self.run_srlm("--batch", "--list-packets", self.home_with("whole.pgp", first))
        self.assertEqual(r.rc, 0, r)
        self.assertIn(b"\tchecksum: ", r.out)

    def test_the_keyring_driver_reports_a_packet_cut_short(self):
        # The reader of keyblocks itself, without the listing around it.
        for what, data, message in cases():
            with self.subTest(what=what):
                ring = self.home_with("pubring.srl", data)
                r = self.ringtool("--no-default", "--keyring", ring, "list")
                self.assertEqual(r.rc, 2, r)
                self.assertEqual(self.lines(r)[-1], "enum: invalid keyring", r)


if __name__ == "__main__":
    srlmtest.main()
