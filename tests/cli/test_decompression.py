"""Compressed data through --list-packets: a decompression bomb is read in
constant memory, compressed packets of known length leave the packets after
them alone, and corrupt compressed data ends the run with zlib's message.
The compressed streams are made here with Python's zlib module."""

import resource
import zlib

import srlmtest


def user_id(name):
    return bytes([0xB4, len(name)]) + name


def literal_partial(total):
    """A literal data packet (new format) of `total` zero octets of data in
    partial chunks of 1 MiB, then a last chunk of length 0; yields pieces."""
    head = b"b\x00\x00\x00\x00\x00"  # binary, no name, time 0
    yield b"\xCB"
    chunk = 1 << 20
    first = True
    left = total
    while left > 0:
        body = b"\x00" * chunk
        if first:
            body = head + body[len(head):]
            first = False
        yield bytes([224 + 20]) + body
        left -= chunk
    yield b"\x00"


class DecompressionTest(srlmtest.TestCase):

    def list_packets(self, data, **kw):
        return self.run_srlm("--batch", "--no-options", "--list-packets", stdin=data, **kw)

    def test_bomb_streams_in_constant_memory(self):
        # 256 MiB of literal data in about 250 KB of zlib data.
        size = 256 << 20
        c = zlib.compressobj(9)
        parts = [b"\xA3\x02"]
        for piece in literal_partial(size):
            parts.append(c.compress(piece))
        parts.append(c.flush())
        bomb = b"".join(parts)
        self.assertLess(len(bomb), 1 << 20)
        before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        r = self.list_packets(bomb, timeout=600)
        after = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        self.check(r, rc=0, err=[],
                   out=b":compressed packet: algo=2\n"
                       b":literal data packet:\n\tmode b, created 0, name=\"\",\n"
                       b"\traw data: 0 bytes\n")
        # The largest child so far, in KiB (about 18 MiB here, sanitizers
        # or not): far less than the data it expanded.
        self.assertLess(max(before, after), 64 * 1024)

    def test_packets_after_compressed_data_of_known_length(self):
        inner = user_id(b"inside")
        for algo, stream in ((1, zlib.compressobj(9, zlib.DEFLATED, -15)),
                             (2, zlib.compressobj(9))):
            z = stream.compress(inner) + stream.flush()
            body = bytes([algo]) + z
            packet = bytes([0xC8, len(body)]) + body  # new format, one-octet length
            r = self.list_packets(packet + user_id(b"after") + packet)
            self.check(r, rc=0, err=[],
                       out=b":compressed packet: algo=%d\n"
                           b":user id packet: \"inside\"\n"
                           b":user id packet: \"after\"\n"
                           b":compressed packet: algo=%d\n"
                           b":user id packet: \"inside\"\n" % (algo, algo))

            # Bytes behind the end of the compressed stream are still the
            # packet's: they go with it and are never read as packets.
            body += user_id(b"smuggled")
            packet = bytes([0xC8, len(body)]) + body
            r = self.list_packets(packet + user_id(b"after"))
            self.check(r, rc=0, err=[],
                       out=b":compressed packet: algo=%d\n"
                           b":user id packet: \"inside\"\n"
                           b":user id packet: \"after\"\n" % algo)

        # A stream cut short inside its packet ends there: the packet after
        # it is not read as compressed data.
        z = zlib.compress(inner * 3)
        body = b"\x02" + z[:len(z) // 2]
        r = self.list_packets(bytes([0xC8, len(body)]) + body + user_id(b"after"))
        self.check(r, rc=2, err=["srlm: packet(13) too short"],
                   out=b":compressed packet: algo=2\n:user id packet: \"after\"\n")

    def test_unhandled_compressed_data_of_known_length_is_passed_over(self):
        # An algorithm this program does not inflate (3, BZip2), and data
        # nested too deep, are refused; a packet of known length is then
        # passed over as a whole and the packets after it are still listed.
        bzip2 = b"\xC8\x07\x03BZh91A"  # the start of a BZip2 stream
        r = self.list_packets(bzip2 + user_id(b"after"))
        self.check(r, rc=2, err=["srlm: uncompressing failed: unknown compress algorithm"],
                   out=b":compressed packet: algo=3\n:user id packet: \"after\"\n")

        # The 17th level (four length octets) beside a user id inside the
        # 16th, which is wrapped in 15 more levels of indeterminate length:
        # data nested that deep ends the processing there.
        body = b"\x02" + zlib.compress(user_id(b"deep"))
        data = bytes([0xC8, 0xFF]) + len(body).to_bytes(4, "big") + body + user_id(b"beside")
        for _ in range(16):
            data = b"\xA3\x02" + zlib.compress(data)
        r = self.list_packets(data + user_id(b"after"))
        self.check(r, rc=2, out=b":compressed packet: algo=2\n" * 17,
                   err=["srlm: too many nested packets"])

    def test_corrupt_data_is_fatal(self):
        r = self.list_packets(b"\xA3\x01\xFF\xFF\xFF")
        self.check(r, rc=2, out=b":compressed packet: algo=1\n",
                   err=["srlm: fatal: zlib inflate problem: invalid block type"])
        r = self.list_packets(b"\xA3\x02\x78\x00\x01")
        self.check(r, rc=2, out=b":compressed packet: algo=2\n",
                   err=["srlm: fatal: zlib inflate problem: incorrect header check"])


if __name__ == "__main__":
    srlmtest.main()
