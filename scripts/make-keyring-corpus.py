#!/usr/bin/python3
"""Writes the seed corpus of fuzz/fuzz_keyring.cpp (fuzz/corpus/keyring/)
from the keyring fixtures: whole keyrings, keyblocks with trust, comment and
compressed packets, a cut-off keyring and version 3 keys."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(HERE, "fixtures"))
import pgplib as P  # noqa: E402

KEYS = os.path.join(ROOT, "tests", "data", "keys")
OUT = os.path.join(ROOT, "fuzz", "corpus", "keyring")


def read(name):
    with open(os.path.join(KEYS, name), "rb") as f:
        return f.read()


def main():
    pub = read("pubring.pgp")
    pkts = P.read_packets(pub)

    def raw(i):
        end = pkts[i + 1].offset if i + 1 < len(pkts) else len(pub)
        return pub[pkts[i].offset:end]

    alice = b"".join(raw(i) for i in range(13))
    bob = b"".join(raw(i) for i in range(13, 23))
    inner = P.old_packet(13, b"x")
    files = {
        "pubring": pub,
        "two-keys-trust": alice + P.old_packet(12, b"\x00\x07") + bob,
        "comment-first": P.new_packet(61, b"note") + alice,
        "compressed-inside": raw(0) + raw(1) + P.old_packet(8, P.compressed_body(1, inner)) + bob,
        "truncated": alice + bob[:100],
        "secring-key": read("secring.pgp")[:1200],
        "v3-keys": read("v3-rsa-oscar.pgp") + read("v3-dsa-vera.pgp"),
        "empty": b"",
    }
    os.makedirs(OUT, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
