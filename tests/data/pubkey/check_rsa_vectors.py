#!/usr/bin/python3
"""Checks RSA results independently of the program's code.

  /usr/bin/python3 tests/data/pubkey/check_rsa_vectors.py FILE

FILE has the format of rsa_vectors.txt (see make_rsa_vectors.py). Every key
(N, E, D, P, Q, U) must be accepted by Python's `cryptography` (OpenSSL
checks that the numbers make a consistent key) with P < Q and U = P^-1 mod
Q; every signature vector (MD, M, S) must verify as a PKCS #1 v1.5
signature of M with that digest; every encryption vector (M, C) must
decrypt with PKCS #1 v1.5 to M. Prints one line per failing vector and a
summary; the exit code is 0 when everything passed and there was at least
one key.
"""
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa

DIGESTS = {1: hashes.MD5, 2: hashes.SHA1, 8: hashes.SHA256, 9: hashes.SHA384,
           10: hashes.SHA512, 11: hashes.SHA224}


def read(path):
    """Yields (line, key values, vector values) for each key and vector."""
    key, vec, start = {}, {}, 0
    with open(path) as f:
        lines = f.read().split("\n") + [""]
    for number, line in enumerate(lines, 1):
        line = line.strip()
        if line.startswith("#"):
            continue
        if line == "[RSA]":
            key, vec = {}, {}
        elif "=" in line:
            name, value = (part.strip() for part in line.split("=", 1))
            (key if name in "NEDPQU" else vec)[name] = bytes.fromhex(value.rjust(
                len(value) + len(value) % 2, "0"))
            start = start or number
        elif start:
            yield start, key, vec
            vec, start = {}, 0


def private_key(k):
    n, e, d, p, q, u = (int.from_bytes(k[x], "big") for x in "NEDPQU")
    if not (p < q and u == pow(p, -1, q)):
        raise ValueError("p, q, u not in the OpenPGP form")
    # cryptography's iqmp is q^-1 mod p: the roles of p and q swap.
    numbers = rsa.RSAPrivateNumbers(q, p, d, d % (q - 1), d % (p - 1), u,
                                    rsa.RSAPublicNumbers(e, n))
    return numbers.private_key()


def octets(value, key):
    """An MPI drops its leading zero octets; PKCS #1 wants the modulus' length."""
    return value.rjust((key.key_size + 7) // 8, b"\0")


def check(key, vec):
    if "C" in vec:
        return key.decrypt(octets(vec["C"], key), padding.PKCS1v15()) == vec["M"]
    if "S" in vec:
        md = DIGESTS[int.from_bytes(vec["MD"], "big")]()
        try:
            key.public_key().verify(octets(vec["S"], key), vec["M"], padding.PKCS1v15(), md)
            return True
        except InvalidSignature:
            return False
    return True


def main(path):
    keys = vectors = failed = 0
    cache = {}
    for line, k, vec in read(path):
        ident = k.get("N")
        try:
            if ident not in cache:
                cache[ident] = private_key(k)
                keys += 1
            ok = check(cache[ident], vec)
        except (ValueError, KeyError) as e:
            print("%s:%d: %s" % (path, line, e))
            ok = False
        vectors += bool(vec)
        if not ok:
            print("%s:%d: vector fails" % (path, line))
            failed += 1
    print("%d keys, %d vectors, %d failed" % (keys, vectors, failed))
    return 0 if keys and not failed else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
