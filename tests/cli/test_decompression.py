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

    def test_corrupt_data_is_fatal(self):
        r = self.list_packets(b"\xA3\x01\xFF\xFF\xFF")
        self.check(r, rc=2, out=b":compressed packet: algo=1\n",
                   err=["srlm: fatal: zlib inflate problem: invalid block type"])
        r = self.list_packets(b"\xA3\x02\x78\x00\x01")
        self.check(r, rc=2, out=b":compressed packet: algo=2\n",
                   err=["srlm: fatal: zlib inflate problem: incorrect header check"])


if __name__ == "__main__":
    srlmtest.main()
