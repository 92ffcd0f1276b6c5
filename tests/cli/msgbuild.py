"""Signed messages for the verification tests, made at test time with the
fixture packet library (scripts/fixtures/pgplib.py, which shares no code
with the program) and the secret keys of tests/data/verify/signers.sec.pgp.

    m = msgbuild.Signers()
    data = m.onepass("frank", b"text\n", name=b"note.txt")

Signatures are deterministic (DSA with a seeded k), so a test that builds
the same message twice gets the same octets.
"""

import os
import struct
import sys

import srlmtest

sys.path.insert(0, os.path.join(srlmtest.SOURCE_DIR, "scripts", "fixtures"))

import pgplib as P  # noqa: E402
from pgplib import subpacket as sp, u32  # noqa: E402

VERIFY = os.path.join(srlmtest.TEST_DATA, "verify")
SIG_TIME = 1136203200  # 2006-01-02 12:00:00 UTC
DATA_TIME = 1136116800  # 2006-01-01 12:00:00 UTC


def literal_body(data, name=b"note.txt", mode=b"b", when=DATA_TIME):
    return mode + bytes([len(name)]) + name + u32(when) + data


def literal_packet(data, name=b"note.txt", mode=b"b", form="old"):
    """A literal data packet: "old" (old header, shortest length), "new",
    or "partial" (new header with 512-octet partial body lengths)."""
    body = literal_body(data, name, mode)
    if form == "old":
        return P.old_packet(11, body)
    if form == "new":
        return P.new_packet(11, body)
    return P.new_packet_partial(11, body)


def compressed(algo, inner):
    """An old-format compressed packet of indeterminate length."""
    return P.old_packet(8, P.compressed_body(algo, inner), "indeterminate")


class Signers:
    def __init__(self):
        with open(os.path.join(VERIFY, "signers.sec.pgp"), "rb") as f:
            data = f.read()
        self.keys = {}
        self.uids = {}
        current = None
        for pkt in P.read_packets(data):
            if pkt.tag == 5:
                current = P.parse_key(pkt.body)
                # Unprotected: the usage octet 0, then the secret MPI.
                assert pkt.body[current.pub_end] == 0
                x, _ = P.read_mpi(pkt.body, current.pub_end + 1)
                current.sec = [x]
            elif pkt.tag == 13 and current is not None:
                uid = pkt.body
                label = uid.split(b" ")[0].decode().lower()
                self.keys[label] = current
                self.uids[label] = uid
                current = None
        self.rng = P.Drbg("srlm verify tests")

    def key(self, label):
        return self.keys[label]

    def keyid(self, label):
        return self.keys[label].keyid().hex().upper()

    def fingerprint(self, label):
        return self.keys[label].fingerprint().hex().upper()

    def sig_body(self, label, material, cls=0x00, h=P.H_SHA1, created=SIG_TIME, extra=(),
                 version=4):
        key = self.keys[label]
        if version == 3:
            return P.make_sig_v3(key, cls, h, material, created, self.rng)
        hashed = [sp(2, u32(created))] + list(extra)
        return P.make_sig_v4(key, cls, h, material, hashed, [sp(16, key.keyid())], self.rng)

    def signature(self, label, data, cls=0x00, h=P.H_SHA1, **kw):
        material = P.canonical_text(data) if cls == 0x01 else data
        return P.old_packet(2, self.sig_body(label, material, cls, h, **kw))

    def onepass_packet(self, label, cls=0x00, h=P.H_SHA1, last=1):
        key = self.keys[label]
        return P.old_packet(4, bytes([3, cls, h, key.algo]) + key.keyid() + bytes([last]))

    def onepass(self, label, data, name=b"note.txt", mode=b"b", h=P.H_SHA1, cls=0x00,
                form="old", **kw):
        """One-pass signature, literal data, signature."""
        return (self.onepass_packet(label, cls, h) + literal_packet(data, name, mode, form) +
                self.signature(label, data, cls, h, **kw))

    def old_style(self, label, data, name=b"note.txt", h=P.H_SHA1, **kw):
        """The signature first, then the literal data (as PGP 2 wrote it)."""
        return self.signature(label, data, 0x00, h, **kw) + literal_packet(data, name)

    def detached(self, label, data, cls=0x00, h=P.H_SHA1, **kw):
        return self.signature(label, data, cls, h, **kw)

    def clearsign(self, label, text, h=P.H_SHA1, hash_header=b"SHA1", **kw):
        """The cleartext signature framework around text (LF line ends)."""
        material = P.clearsign_text_material(text)
        sig = P.old_packet(2, self.sig_body(label, material, 0x01, h, **kw))
        out = b"-----BEGIN PGP SIGNED MESSAGE-----\n"
        if hash_header:
            out += b"Hash: " + hash_header + b"\n"
        body = P.dash_escape(text)
        if not body.endswith(b"\n"):
            body += b"\n"
        return out + b"\n" + body + P.armor(sig, "SIGNATURE")


def flip_bit(data, offset, bit=0):
    return data[:offset] + bytes([data[offset] ^ (1 << bit)]) + data[offset + 1:]


def signature_offsets(sigpkt):
    """For an old-format signature packet made here (one length octet):
    the offsets of the first octet of the hashed creation time and of the
    last octet (inside the last MPI)."""
    hdr = 2 if sigpkt[0] & 3 == 0 else 3
    body = sigpkt[hdr:]
    if body[0] != 4:
        raise ValueError("v4 only")
    # version, class, pk algo, hash algo, hashed length, then the area:
    # the first subpacket is the creation time (length 5, type 2).
    (hlen,) = struct.unpack(">H", body[4:6])
    assert body[6:8] == b"\x05\x02" and hlen >= 6
    return hdr + 8, len(sigpkt) - 1


# ---- a deflate quine: compressed data that inflates to itself

_LEN_BASE = [3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83,
             99, 115, 131, 163, 195, 227, 258]
_LEN_EXTRA = [0] * 8 + [1] * 4 + [2] * 4 + [3] * 4 + [4] * 4 + [5] * 4 + [0]
_DIST_BASE = [1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769,
              1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577]
_DIST_EXTRA = [0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11,
               12, 12, 13, 13]


def _code(base, extra, v):
    i = max(j for j in range(len(base)) if base[j] <= v)
    return i, v - base[i], extra[i]


class _Bits:
    def __init__(self):
        self.bits = []

    def put(self, v, n):  # header fields and extra bits: low bit first
        self.bits += [(v >> i) & 1 for i in range(n)]

    def huff(self, code, n):  # Huffman codes: high bit first
        self.bits += [(code >> i) & 1 for i in range(n - 1, -1, -1)]

    def octets(self):
        assert len(self.bits) % 8 == 0
        return bytes(sum(self.bits[i + j] << j for j in range(8)) for i in range(0, len(self.bits), 8))


def _repeat(n):
    """A fixed-Huffman block of exactly 5 octets that copies the last n
    octets (distance n, in two pieces of length n/2)."""
    assert n % 2 == 0
    w = _Bits()
    w.put(0, 1)
    w.put(1, 2)
    for piece in (n // 2, n // 2):
        i, v, e = _code(_LEN_BASE, _LEN_EXTRA, piece)
        sym = 257 + i
        w.huff(sym - 256, 7) if sym <= 279 else w.huff(0xC0 + sym - 280, 8)
        w.put(v, e)
        i, v, e = _code(_DIST_BASE, _DIST_EXTRA, n)
        w.huff(i, 5)
        w.put(v, e)
    w.huff(0, 7)
    out = w.octets()
    assert len(out) == 5, n
    return out


def _literal(n, final=0):
    """A stored block header of 5 octets announcing n literal octets."""
    return bytes([final, n & 255, n >> 8, ~n & 255, (~n >> 8) & 255])


def deflate_quine(prefix):
    """Raw deflate data Q such that prefix + Q inflates to prefix + Q (the
    construction of Russ Cox's "Zip Files All The Way Down"): every step is
    5 octets, a literal step prints the steps after it, a repeat step
    copies what was printed. The prefix must be 15 octets long (a repeat
    of 20 octets fits in 5)."""
    assert len(prefix) == 15
    U = 5
    p = len(prefix)
    suffix = _literal(0) + _literal(0) + _literal(0, final=1)
    s = len(suffix)
    Lp, Rp = _literal(p + U), _repeat(p + U)
    Ls, Rs = _literal(s + U), _repeat(s + U)
    L0, L1, L4, R4 = _literal(0), _literal(U), _literal(4 * U), _repeat(4 * U)
    q = (Lp + prefix + Lp + Rp + L1 + Rp + L1 + L1 + L4 + Rp + L1 + L1 + L4 + R4 + L4 + R4 + L4 +
         R4 + L4 + R4 + L4 + R4 + L0 + L0 + Ls + R4 + L0 + L0 + Ls + Rs + suffix + Rs + suffix)
    return q


def compressed_quine():
    """An OpenPGP message that is a compressed packet whose contents are the
    message itself: a marker packet, then the compressed packet's header."""
    prefix = P.old_packet(10, b"PGP" + bytes(8)) + b"\xa3\x01"
    return prefix + deflate_quine(prefix)
