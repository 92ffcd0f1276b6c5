"""Tiny OpenPGP packet builder for crafted keyrings in scenario tests.

Keys here carry made-up MPIs (listing needs no real key material), so their
signatures do not verify; tests that check signatures use the fixtures made
by independent tools. Key IDs and fingerprints are computed with hashlib
over the packet bodies as RFC 4880 (12.2) defines them, independently of
the program under test.
"""

import hashlib
import struct


def header(tag, n):
    """An old-format packet header for a body of n octets."""
    if n < 256:
        return bytes([0x80 | tag << 2]) + bytes([n])
    if n < 65536:
        return bytes([0x81 | tag << 2]) + struct.pack(">H", n)
    return bytes([0x82 | tag << 2]) + struct.pack(">I", n)


def packet(tag, body):
    return header(tag, len(body)) + body


def mpi(value):
    nbits = value.bit_length()
    return struct.pack(">H", nbits) + value.to_bytes((nbits + 7) // 8, "big")


def made_up_mpis(nbits, count, seed):
    """`count` numbers, the first exactly nbits long, all derived from seed."""
    out = []
    for i in range(count):
        h = hashlib.sha512(b"%d/%d" % (seed, i)).digest() * (nbits // 512 + 1)
        v = int.from_bytes(h, "big") >> (len(h) * 8 - nbits)
        if i == 0:
            v |= 1 << (nbits - 1)
        out.append(v | 1)
    return out


class Key:
    """A v4 public key or subkey packet body with its identifiers."""

    def __init__(self, algo, nbits, created, seed, subkey=False):
        counts = {17: 4, 16: 3, 20: 3}
        values = made_up_mpis(nbits, counts[algo], seed)
        if algo == 17:
            values[1] = made_up_mpis(160, 1, seed + 1000)[0]  # q
        self.algo = algo
        self.nbits = nbits
        self.created = created
        self.body = bytes([4]) + struct.pack(">I", created) + bytes([algo]) + \
            b"".join(mpi(v) for v in values)
        self.tag = 14 if subkey else 6

    @property
    def fingerprint(self):
        return hashlib.sha1(b"\x99" + struct.pack(">H", len(self.body)) + self.body).hexdigest().upper()

    @property
    def keyid(self):
        return self.fingerprint[-16:]

    @property
    def short(self):
        return self.fingerprint[-8:]

    def packet(self):
        return packet(self.tag, self.body)


def user_id(text):
    return packet(13, text if isinstance(text, bytes) else text.encode())


def v3_signature(sig_class, created, issuer_keyid, pk_algo=17, digest_algo=2):
    """A v3 signature packet with made-up MPIs."""
    r, s = made_up_mpis(160, 2, created ^ sig_class)
    body = bytes([3, 5, sig_class]) + struct.pack(">I", created) + \
        bytes.fromhex(issuer_keyid) + bytes([pk_algo, digest_algo]) + b"\x12\x34" + mpi(r) + mpi(s)
    return packet(2, body)


def v4_signature(sig_class, created, issuer_keyid, hashed=b"", pk_algo=17, digest_algo=2):
    """A v4 signature packet with a creation-time subpacket (and `hashed`
    further subpackets) in the hashed area, the issuer in the unhashed one,
    and made-up MPIs."""
    hashed_area = b"\x05\x02" + struct.pack(">I", created) + hashed
    unhashed_area = b"\x09\x10" + bytes.fromhex(issuer_keyid)
    r, s = made_up_mpis(160, 2, created ^ sig_class)
    body = bytes([4, sig_class, pk_algo, digest_algo]) + struct.pack(">H", len(hashed_area)) + \
        hashed_area + struct.pack(">H", len(unhashed_area)) + unhashed_area + b"\x12\x34" + \
        mpi(r) + mpi(s)
    return packet(2, body)


def key_expiry_subpacket(seconds):
    return b"\x05\x09" + struct.pack(">I", seconds)
