"""--list-packets: the parser's listing of every packet of the input, from a
file or standard input, binary or armored."""

import os
import resource
import subprocess
import zlib

import keyringtest  # noqa: F401 (puts pgplib on the path)
import pgplib  # noqa: E402
import srlmtest

DATA = srlmtest.TEST_DATA

# A marker, a user id and a one-pass signature, with the listing each one
# has (written out from the listing formats). Binary input must start with
# a packet that the armor detector takes for binary data.
SMALL = (b"\xa8\x03PGP"
         b"\xb4\x05Alice"
         b"\x90\x0d\x03\x00\x02\x11\x01\x02\x03\x04\x05\x06\x07\x08\x01")
SMALL_LISTING = (b":marker packet:\n 50 47 50\n"
                 b':user id packet: "Alice"\n'

                 b":onepass_sig packet: keyid 0102030405060708\n"
                 b"\tversion 3, sigclass 00, digest 2, pubkey 17, last=1\n")


def armor(data, kind=b"MESSAGE"):
    return pgplib.armor(data, kind.decode())


def compressed_packet(inner, algo=2):
    """A compressed data packet (old format, indeterminate length)."""
    if algo == 1:
        c = zlib.compressobj(9, zlib.DEFLATED, -13)
    else:
        c = zlib.compressobj(9)
    return bytes([0xA3, algo]) + c.compress(inner) + c.flush()


class ListPacketsTest(srlmtest.TestCase):
    def test_binary_file_and_standard_input(self):
        name = self.write_file("small.pgp", SMALL)
        r = self.run_srlm("--batch", "--list-packets", name)
        self.check(r, rc=0, out=SMALL_LISTING, err=[])
        r = self.run_srlm("--batch", "--list-packets", stdin=SMALL)
        self.check(r, rc=0, out=SMALL_LISTING, err=[])

    def test_armored_input_is_decoded(self):
        r = self.run_srlm("--batch", "--list-packets", stdin=armor(SMALL))
        self.check(r, rc=0, out=SMALL_LISTING, err=[])

    def test_armored_keys_list_like_their_binary_form(self):
        # The shared keyring is the three armored keys, concatenated.
        ring = self.run_srlm("--batch", "--list-packets",
                             os.path.join(DATA, "shared", "keys", "pubring.pgp"))
        self.check(ring, rc=0, err=[])
        parts = b""
        for who in ("ivan", "judy", "ken"):
            r = self.run_srlm("--batch", "--list-packets",
                              os.path.join(DATA, "shared", "keys", who + ".pub.asc"))
            self.check(r, rc=0, err=[])
            parts += r.out
        self.assertEqual(parts, ring.out)

    def test_no_armor_reads_armor_as_packets(self):
        r = self.run_srlm("--batch", "--no-armor", "--list-packets", stdin=armor(SMALL))
        self.check(r, rc=2, out=b"",
                   err=["srlm: [don't know]: invalid packet (ctb=2d) near 1"])

    def test_empty_input(self):
        r = self.run_srlm("--batch", "--list-packets", stdin=b"")
        self.check(r, rc=0, out=b"", err=[])

    def test_missing_file(self):
        r = self.run_srlm("--batch", "--list-packets", "nothere.pgp")
        self.check(r, rc=2, out=b"", err=["srlm: can't open `nothere.pgp'"])

    def test_invalid_packet_ends_the_listing(self):
        r = self.run_srlm("--batch", "--list-packets", stdin=SMALL[:12] + b"\x3f" + SMALL[12:])
        self.check(r, rc=2, out=SMALL_LISTING.split(b":onepass")[0],
                   err=["srlm: [don't know]: invalid packet (ctb=3f) near 13"])

    def test_unknown_packets_are_listed_and_passed_over(self):
        data = SMALL[:5] + bytes([0xC0 | 60, 3, 1, 2, 3]) + SMALL[5:12]
        r = self.run_srlm("--batch", "--list-packets", stdin=data)
        self.check(r, rc=0, out=b":marker packet:\n 50 47 50\n"
                   b":unknown packet: type 60, length 3\ndump: 01 02 03\n"
                   b':user id packet: "Alice"\n', err=[])

    def test_signed_message_is_listed_not_verified(self):
        r = self.run_srlm("--batch", "--list-packets",
                          os.path.join(DATA, "messages", "two-signers.pgp"))
        self.check(r, rc=0, err=[])
        self.assertEqual(r.out.count(b":onepass_sig packet:"), 2)
        self.assertEqual(r.out.count(b":signature packet:"), 2)
        self.assertIn(b":literal data packet:\n\tmode b, created ", r.out)

    def test_session_key_and_encrypted_packets_are_listed(self):
        # Without the recipient's secret key the encrypted packet is listed
        # but not opened (decryption itself: test_decrypt.py).
        name = os.path.join(DATA, "shared", "messages", "enc-pk-cast5-judy.pgp")
        with open(name, "rb") as f:
            data = f.read()
        # Old-format lengths: two octets for the session key, one for the data.
        self.assertEqual((data[0], data[3 + (data[1] << 8 | data[2])]), (0x85, 0xA4))
        encrypted_len = data[4 + (data[1] << 8 | data[2])]
        r = self.run_srlm("--batch", "--list-packets", name)
        self.check(r, rc=2, err=["srlm: encrypted for key 4477BF9E, not available",
                                 "srlm: decryption failed: secret key not available"],
                   out=b":pubkey enc packet: version 3, algo 16, keyid D787D9DA4477BF9E\n"
                       b"\tdata: [1023 bits]\n\tdata: [1024 bits]\n"
                       b":encrypted data packet:\n\tlength: %d\n" % (encrypted_len - 10))

    def test_listing_with_mpi_values(self):
        # --debug 2 prints MPIs in full.
        key = bytes([0x98, 15, 4, 0, 0, 0, 1, 16, 0, 2, 0x03, 0, 2, 0x02, 0, 3, 0x05])
        r = self.run_srlm("--batch", "--no-options", "--debug", "2", "--list-packets", stdin=key)
        self.check(r, rc=0, err=[],
                   out=b":public key packet:\n\tversion 4, algo 16, created 1, expires 0\n"
                       b"\tpkey[0]: 3\n\tpkey[1]: 2\n\tpkey[2]: 5\n")

    def test_compressed_data_is_descended_into(self):
        inner = SMALL[:5] + bytes([0xCB, 11]) + b"b\x03a.b" + (7).to_bytes(4, "big") + b"xy"
        listing = (b":marker packet:\n 50 47 50\n:literal data packet:\n"
                   b'\tmode b, created 7, name="a.b",\n\traw data: 2 bytes\n')
        for algo in (1, 2):
            with self.subTest(algo=algo):
                r = self.run_srlm("--batch", "--list-packets",
                                  stdin=compressed_packet(inner, algo) + SMALL[5:])
                # Reading goes on after the compressed data.
                self.check(r, rc=0, err=[], out=b":compressed packet: algo=%d\n" % algo + listing +
                           SMALL_LISTING[SMALL_LISTING.index(b":user id"):])

    def test_bad_compressed_contents_end_only_the_nested_run(self):
        # The nested run stops at the bad packet; the rest of the compressed
        # data is dropped and the listing goes on after the packet.
        inner = SMALL[:5] + b"\x3f" + SMALL[5:]
        for algo in (1, 2):
            with self.subTest(algo=algo):
                data = compressed_packet(inner, algo) + SMALL[5:12]
                r = self.run_srlm("--batch", "--list-packets", stdin=data)
                # The position counts the two octets before the compressed
                # data and the six read of it.
                self.check(r, rc=2, err=["srlm: [don't know]: invalid packet (ctb=3f) near 8"],
                           out=b":compressed packet: algo=%d\n:marker packet:\n 50 47 50\n"
                               b':user id packet: "Alice"\n' % algo)

    def test_nesting_is_bounded(self):
        literal = bytes([0xCB, 9]) + b"b\x01x" + (7).to_bytes(4, "big") + b"ok"
        listed = b':literal data packet:\n\tmode b, created 7, name="x",\n\traw data: 2 bytes\n'
        # Sixteen levels are read; the seventeenth is listed, refused, and
        # ends the listing.
        for depth in (1, 15, 16, 17, 200):
            with self.subTest(depth=depth):
                data = literal
                for _ in range(depth):
                    data = compressed_packet(data)
                r = self.run_srlm("--batch", "--list-packets", stdin=data)
                if depth <= 16:
                    self.check(r, rc=0, err=[],
                               out=b":compressed packet: algo=2\n" * depth + listed)
                else:
                    self.check(r, rc=2, out=b":compressed packet: algo=2\n" * 17,
                               err=["srlm: too many nested packets"])

    def test_decompression_bomb_streams_in_constant_memory(self):
        # A literal packet of 2^N zero octets (a partial chunk of 2^N, then
        # a last chunk) inside one compressed packet; the listing drains the
        # data without keeping it, so memory does not grow with N.
        def bomb(log2):
            c = zlib.compressobj(9)
            out = [bytes([0xA3, 2]), c.compress(bytes([0xCB, 224 + log2]) + b"b\x00" + bytes(4))]
            zeros = bytes(1 << 20)
            left = (1 << log2) - 6
            while left > 0:
                n = min(left, len(zeros))
                out.append(c.compress(zeros[:n]))
                left -= n
            out.append(c.compress(bytes([6]) + bytes(6)))
            out.append(c.flush())
            return b"".join(out)

        def peak_rss_kib(data):
            name = self.write_file("bomb.pgp", data)
            before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
            with open(os.devnull, "wb") as devnull:
                r = self.run_srlm("--batch", "--list-packets", name, stdout=devnull)
            after = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
            self.check(r, rc=0, err=[])
            return after, before

        small = bomb(20)
        big = bomb(28)
        self.assertLess(len(big), 1 << 20)  # 256 MiB of data in well under 1 MiB
        # ru_maxrss of the children is a running maximum: measure the big
        # input in a fresh interpreter-free child after the small one.
        small_rss, _ = peak_rss_kib(small)
        big_rss, _ = peak_rss_kib(big)
        self.assertLess(big_rss - small_rss, 16 * 1024, (small_rss, big_rss))
        r = self.run_srlm("--batch", "--list-packets", stdin=big)
        self.assertEqual(r.out, b":compressed packet: algo=2\n:literal data packet:\n"
                                b'\tmode b, created 0, name="",\n\traw data: 0 bytes\n')


if __name__ == "__main__":
    srlmtest.main()
