#!/usr/bin/python3
"""Writes the seed corpora of fuzz/fuzz_decrypt.cpp and fuzz/fuzz_seckey.cpp
from the decryption fixtures (tests/data/decrypt, made by
scripts/fixtures/make_decrypt.py): every message (selector 0); session-key
frames, good and broken (selector 1); plaintexts of encrypted packets with
literal, compressed and nested data (selector 2); for the secret keys the
decrypted secret part of Ivan's subkey in both checksum forms, broken
variants, and the secret key packets of the fixtures.

    /usr/bin/python3 scripts/make-decrypt-corpus.py
"""
import hashlib
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "fixtures"))
import pgplib as P  # noqa: E402

DEC = os.path.join(HERE, "..", "tests", "data", "decrypt")
OUT = os.path.join(HERE, "..", "fuzz", "corpus")


def write(kind, name, data):
    os.makedirs(os.path.join(OUT, kind), exist_ok=True)
    with open(os.path.join(OUT, kind, name), "wb") as f:
        f.write(data)


def main():
    for name in sorted(os.listdir(DEC)):
        if name.endswith(".pgp") and name.startswith(("pk-", "sk-", "bad-", "conv-")):
            with open(os.path.join(DEC, name), "rb") as f:
                write("decrypt", "message-" + name, b"\x00" + f.read())

    key = bytes(range(1, 17))
    csum = struct.pack(">H", sum(key) & 0xFFFF)
    pad = bytes(range(1, 100))
    frames = {
        "cast5": b"\x02" + pad + b"\x00\x03" + key + csum,
        "3des": b"\x02" + pad + b"\x00\x02" + key + key[:8] + struct.pack(">H", (sum(key) + sum(key[:8])) & 0xFFFF),
        "bad-checksum": b"\x02" + pad + b"\x00\x03" + key + b"\x00\x00",
        "aes256": b"\x02" + pad + b"\x00\x09" + key + key + csum,
        "old": b"\x01" + key + csum + b"\x00" + pad + b"\x03\x02",
        "short": b"\x02\x01\x00\x03\x00\x00",
    }
    for n, f in frames.items():
        write("decrypt", "frame-" + n, b"\x01" + f)

    lit = P.new_packet(11, b"b\x05a.txt" + struct.pack(">I", 7) + b"hello, world\n")
    plains = {
        "literal": lit,
        "literal-partial": P.new_packet_partial(11, b"b\x00" + bytes(4) + bytes(range(256)) * 3),
        "compressed-indeterminate": P.old_packet(8, P.compressed_body(1, lit), "indeterminate"),
        "compressed-zlib": P.new_packet(8, P.compressed_body(2, lit + lit)),
        "pkesk-inside": open(os.path.join(DEC, "pk-ivan-cast5.pgp"), "rb").read(),
        "junk": bytes(range(200)),
    }
    for n, p in plains.items():
        write("decrypt", "plain-known-" + n, b"\x02\x00" + p)
        write("decrypt", "plain-partial-" + n, b"\x02\x01" + p)

    # Ivan's subkey, its secret value x from the unprotected fixture.
    blocks = P.read_packets(open(os.path.join(DEC, "ivan.pgp"), "rb").read())
    sub = next(p for p in blocks if p.tag == 7)
    x = P.unprotect_secret(sub.body, "")[0][0]
    mpis = P.mpi(x)
    write("seckey", "v4-255", b"\x00" + mpis + struct.pack(">H", sum(mpis) & 0xFFFF))
    write("seckey", "v4-254", b"\x01" + mpis + hashlib.sha1(mpis).digest())
    write("seckey", "v4-255-mpi-too-long", b"\x00" + b"\xff\xff" + mpis[2:] +
          struct.pack(">H", (sum(mpis[2:]) + 0x1fe) & 0xFFFF))
    write("seckey", "v4-254-short", b"\x01" + mpis[:5])
    write("seckey", "v4-255-empty", b"\x00")
    for name in sorted(os.listdir(DEC)):
        if name.startswith(("sec-", "pgpy-")):
            with open(os.path.join(DEC, name), "rb") as f:
                data = f.read()
            for i, p in enumerate(P.read_packets(data)):
                if p.tag in (5, 7) and len(p.body) < 65536:
                    write("seckey", "packet-%s-%d" % (name.rsplit(".", 1)[0], i), b"\x02" + p.body)


if __name__ == "__main__":
    main()
