#!/usr/bin/python3
"""Writes the seed corpus of fuzz/fuzz_rsa.cpp from the RSA vectors
(tests/data/pubkey/rsa_vectors.txt, keys of 1024 bits only, within the
target's size cap): for each operation a good input, and broken ones (a
value out of range, a secret key with a changed factor)."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
VECTORS = os.path.join(HERE, "..", "tests", "data", "pubkey", "rsa_vectors.txt")
OUT = os.path.join(HERE, "..", "fuzz", "corpus", "rsa")


def wire(value):
    n = value.bit_length()
    return n.to_bytes(2, "big") + (value.to_bytes((n + 7) // 8, "big") if n else b"")


def first_key():
    key, sig, enc, cur = {}, None, None, {}
    for line in open(VECTORS):
        line = line.strip()
        if line.startswith("#"):
            continue
        if line == "[RSA]" and key:
            break
        if " = " in line:
            name, value = line.split(" = ")
            (key if name in "NEDPQU" else cur)[name] = int(value, 16)
        elif cur:
            if "S" in cur and sig is None:
                sig = cur
            if "C" in cur and enc is None:
                enc = cur
            cur = {}
    return key, sig, enc


def main():
    os.makedirs(OUT, exist_ok=True)
    k, sig, enc = first_key()
    n, e, d, p, q, u = (k[x] for x in "NEDPQU")
    sk = [n, e, d, p, q, u]
    frame = pow(sig["S"], e, n)
    cases = {
        "verify-good": (1, 0, [frame, sig["S"], n, e]),
        "verify-out-of-range": (1, 0, [frame, sig["S"] + n, n, e]),
        "verify-rsa-e": (2, 0, [frame, sig["S"], n, e]),
        "check-good": (1, 1, sk),
        "check-bad-u": (1, 1, [n, e, d, p, q, u + 1]),
        "decrypt-good": (1, 2, [enc["C"]] + sk),
        "decrypt-bad-q": (1, 2, [enc["C"], n, e, d, p, q + 2, u]),
        "sign-good": (3, 3, [frame] + sk),
        "sign-bad-d": (1, 3, [frame, n, e, d ^ 4, p, q, u]),
        "encrypt-good": (2, 4, [frame, n, e]),
        "encrypt-even-e": (1, 4, [frame, n, e + 1]),
    }
    for name, (algo, op, values) in cases.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(bytes([algo - 1, op]) +
                    b"".join(wire(v) for v in values))


main()
