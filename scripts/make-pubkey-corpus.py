#!/usr/bin/python3
"""Writes the seed corpus of fuzz/fuzz_pubkey.cpp from the public-key vectors
(tests/data/pubkey/vectors.txt): for each vector a good input and a few
broken ones (a signature value out of range, a key value of 0 or 1), for
verification, the secret-key check, decryption and the key size."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "data", "pubkey"))
from check_vectors import read_vectors  # noqa: E402

out = os.path.join(HERE, "..", "fuzz", "corpus", "pubkey")
os.makedirs(out, exist_ok=True)


def wire(value):
    n = value.bit_length()
    return n.to_bytes(2, "big") + (value.to_bytes((n + 7) // 8, "big") if n else b"")


def write(name, algo, op, values):
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes([algo, op]) + b"".join(wire(v) for v in values))


seen = set()
for section, v, line in read_vectors(os.path.join(HERE, "..", "tests", "data", "pubkey",
                                                   "vectors.txt")):
    if section in seen:
        continue  # one vector of each kind is enough
    seen.add(section)
    if section == "DSA":
        pkey = [v["P"], v["Q"], v["G"], v["Y"]]
        write("dsa-verify", 1, 0, [v["H"], v["R"], v["S"]] + pkey)
        write("dsa-verify-r-is-q", 1, 0, [v["H"], v["Q"], v["S"]] + pkey)
        write("dsa-verify-q-is-1", 1, 0, [v["H"], v["R"], v["S"], v["P"], 1, v["G"], v["Y"]])
        write("dsa-check", 1, 1, pkey + [v["X"]])
        write("dsa-nbits", 1, 3, pkey)
        write("dsa-decrypt-refused", 1, 2, [v["R"], v["S"]] + pkey + [v["X"]])
    elif section == "ELG-ENC":
        skey = [v["P"], v["G"], v["Y"], v["X"]]
        write("elg-decrypt", 0, 2, [v["A"], v["B"]] + skey)
        write("elg-decrypt-p-is-0", 0, 2, [v["A"], v["B"], 0, v["G"], v["Y"], v["X"]])
        write("elg-check", 2, 1, skey)
    elif section == "ELG-SIG":
        pkey = [v["P"], v["G"], v["Y"]]
        write("elg-verify", 2, 0, [v["H"], v["A"], v["B"]] + pkey)
        write("elg-verify-a-is-p", 2, 0, [v["H"], v["P"], v["B"]] + pkey)
        write("elg-verify-g-is-0", 0, 0, [v["H"], v["A"], v["B"], v["P"], 0, v["Y"]])
write("rsa-nbits", 3, 3, [(1 << 1023) | 1, 17])
write("unknown-algo", 99, 0, [1, 2, 3])
write("empty", 0, 0, [])
