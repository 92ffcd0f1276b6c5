#!/usr/bin/python3
"""Writes the seed corpus of fuzz/fuzz_hkp_import.cpp (fuzz/corpus/hkp_import/):
the key ID asked for (eight octets) and a keyserver's answer: the fixture
keys as SKS pages them and as binary, more keys hidden in compressed data
inside the requested keyblock, another keyblock carrying a copy of the
requested subkey, a version 3 key sharing the requested short key ID,
secret keys and revocations."""

import os
import random
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "fixtures"))
from pgplib import armor  # noqa: E402

ROOT = os.path.dirname(HERE)
KEYS = os.path.join(ROOT, "tests", "data", "shared", "keys")
OUT = os.path.join(ROOT, "fuzz", "corpus", "hkp_import")

JUDY = bytes.fromhex("C90FB4AC88E894C8")
JUDY_SUB = bytes.fromhex("D787D9DA4477BF9E")


def packets(data):
    """(tag, raw octets) of each packet (old and new headers, fixed lengths)."""
    out, i = [], 0
    while i < len(data):
        ctb = data[i]
        if ctb & 0x40:
            tag, first = ctb & 0x3F, data[i + 1]
            if first < 192:
                hl, n = 2, first
            elif first < 224:
                hl, n = 3, ((first - 192) << 8) + data[i + 2] + 192
            else:
                hl, n = 6, int.from_bytes(data[i + 2:i + 6], "big")
        else:
            tag, lt = (ctb >> 2) & 0xF, ctb & 3
            hl = 1 + (1, 2, 4)[lt]
            n = int.from_bytes(data[i + 1:i + hl], "big")
        out.append((tag, data[i:i + hl + n]))
        i += hl + n
    return out


def blocks(data):
    out = []
    for tag, raw in packets(data):
        if tag in (5, 6):
            out.append(b"")
        if out:
            out[-1] += raw
    return out


def compressed(data):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    body = b"\x01" + c.compress(data) + c.flush()
    return b"\xc8\xff" + len(body).to_bytes(4, "big") + body


def v3_key_with_short_id(short):
    def mpi(n):
        return n.bit_length().to_bytes(2, "big") + n.to_bytes((n.bit_length() + 7) // 8, "big")
    n = (random.Random(21).getrandbits(1024) | 1 << 1023) & ~0xFFFFFFFF | short
    body = b"\x03" + (1104570000).to_bytes(4, "big") + b"\0\0\x01" + mpi(n) + mpi(65537)
    uid = b"Judy Example <judy@example.net>"
    return b"\x99" + len(body).to_bytes(2, "big") + body + b"\xb4" + bytes([len(uid)]) + uid


def main():
    with open(os.path.join(KEYS, "pubring.pgp"), "rb") as f:
        ring = f.read()
    with open(os.path.join(KEYS, "secring.pgp"), "rb") as f:
        secring = f.read()
    ivan, judy, ken = blocks(ring)
    ivan_p, judy_p = packets(ivan), packets(judy)
    copied_sub = b"".join(raw for _, raw in ivan_p[:3] + judy_p[3:])
    # A key revocation of Judy's key made of her certification packet with
    # its class changed: no good signature, but a revocation block.
    revocation = bytearray(judy_p[2][1])
    revocation[revocation.index(0x13)] = 0x20
    seeds = {
        "page": (JUDY, b"<html><pre>\n" + armor(ring) + b"</pre></html>\r\n"),
        "binary": (JUDY_SUB, ring),
        "compressed-inside": (JUDY, judy + compressed(ivan + compressed(ken))),
        "compressed-answer": (JUDY, compressed(ring)),
        "copied-subkey": (JUDY_SUB, copied_sub + judy),
        "short-id-collision": (JUDY, v3_key_with_short_id(0x88E894C8) + judy),
        "secret-keys": (JUDY, secring),
        "revocation": (JUDY, bytes(revocation) + judy),
        "two-armors": (JUDY, armor(ivan) + b"\n" + armor(judy + ken)),
    }
    os.makedirs(OUT, exist_ok=True)
    for name, (keyid, data) in sorted(seeds.items()):
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(keyid + data)


if __name__ == "__main__":
    main()
