#!/usr/bin/python3
"""Writes the seed corpus of fuzz/fuzz_import.cpp into fuzz/corpus/import:
each seed is two octets with the length of a keyring, the keyring, and the
key material to import into it, made from the fixtures of tests/data/import.

    /usr/bin/python3 scripts/make-import-corpus.py
"""

import os
import struct
import sys
import zlib

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "scripts", "fixtures"))
import pgplib as P  # noqa: E402

DATA = os.path.join(ROOT, "tests", "data", "import")
OUT = os.path.join(ROOT, "fuzz", "corpus", "import")


def read(name):
    with open(os.path.join(DATA, name), "rb") as f:
        return f.read()


def seed(ring, material):
    return struct.pack(">H", len(ring)) + ring + material


def main():
    os.makedirs(OUT, exist_ok=True)
    u, part = read("ursula.pgp"), read("ursula-no-uid2.pgp")
    with open(os.path.join(ROOT, "tests", "data", "keys", "secring.pgp"), "rb") as f:
        sec = f.read()
    seeds = {
        "new-key": seed(b"", u),
        "merge": seed(part, u + read("ursula-newer.pgp")),
        "revocation": seed(u, read("ursula-rev.pgp")),
        "armored": seed(b"", P.armor(read("zack.pgp"))),
        "compressed": seed(b"", P.old_packet(8, b"\x02" + zlib.compress(u + read("victor.pgp")))),
        "unknown-subkeys": seed(read("walter.pgp"), read("walter.pgp")),
        "photo-and-bad": seed(b"", read("ursula-photo.pgp") + read("ursula-good-and-bad.pgp")),
        "subkey-as-primary": seed(read("xavier.pgp"), read("yvonne-on-s.pgp") + read("zack.pgp")),
        "secret": seed(b"", sec[:2000]),
    }
    for name, octets in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(octets)


if __name__ == "__main__":
    main()
