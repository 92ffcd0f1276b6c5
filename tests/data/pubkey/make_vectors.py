#!/usr/bin/python3
"""Writes the public-key known-answer vectors of this folder.

  /usr/bin/python3 tests/data/pubkey/make_vectors.py > tests/data/pubkey/vectors.txt

DSA signatures are made by Python's `cryptography` (OpenSSL) with SHA-1,
ElGamal encryptions and signatures by plain modular arithmetic with Python's
pow, independently of the program's code. The keys: a DSA 1024/160 key that
`cryptography` generates on each run, Ivan's DSA 1024/160 key and ElGamal
1024 subkey from the shared OpenPGP fixtures (ivan-judy.secring.pgp, read
with `pgpy`; his keys are not protected), and an ElGamal key on the 1024-bit
MODP group of RFC 2409 (section 6.2) with g = 2 and a random x. Each run
draws new random values; the committed output is one such run.

File format: `[SECTION]` lines, `Name = hex` lines; a blank line ends a
vector, and key values stay in force until they are set again.
"""
import hashlib
import math
import os
import random
import secrets
import sys
import warnings

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import dsa
from cryptography.hazmat.primitives.asymmetric.utils import Prehashed, decode_dss_signature

HERE = os.path.dirname(os.path.abspath(__file__))

# RFC 2409, 6.2: the second Oakley group, 2^1024 - 2^960 - 1 + 2^64 * (floor(2^894 pi) + 129093).
RFC2409_GROUP2 = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD1"
    "29024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245"
    "E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381"
    "FFFFFFFFFFFFFFFF", 16)


def probably_prime(n, rounds=40):
    if n < 2 or n % 2 == 0:
        return n == 2
    d, s = n - 1, 0
    while d % 2 == 0:
        d //= 2
        s += 1
    for _ in range(rounds):
        a = random.randrange(2, n - 1)
        x = pow(a, d, n)
        if x in (1, n - 1):
            continue
        for _ in range(s - 1):
            x = x * x % n
            if x == n - 1:
                break
        else:
            return False
    return True


def h(v):
    return "%X" % v


def out(name, value):
    print("%s = %s" % (name, h(value)))


def ivan_keys():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        import pgpy
        with open(os.path.join(HERE, "ivan-judy.secring.pgp"), "rb") as f:
            key, _ = pgpy.PGPKey.from_blob(f.read())
    assert key.fingerprint == "A390 2513 DD88 6E35 D773  9046 389F 5391 D46E FDD2"
    assert not key.is_protected
    d = key._key.keymaterial
    dsa_key = (int(d.p), int(d.q), int(d.g), int(d.y), int(d.x))
    (sub,) = key.subkeys.values()
    e = sub._key.keymaterial
    elg_key = (int(e.p), int(e.g), int(e.y), int(e.x))
    return dsa_key, elg_key


def dsa_section(name, key, messages):
    p, q, g, y, x = key
    priv = dsa.DSAPrivateNumbers(
        x, dsa.DSAPublicNumbers(y, dsa.DSAParameterNumbers(p, q, g))).private_key()
    print("[DSA]")
    print("# %s" % name)
    for n, v in zip("PQGYX", key):
        out(n, v)
    print()
    for msg in messages:
        digest = hashlib.sha1(msg).digest()
        r, s = decode_dss_signature(priv.sign(digest, Prehashed(hashes.SHA1())))
        # cryptography checks its own signature as well.
        priv.public_key().verify(priv.sign(digest, Prehashed(hashes.SHA1())), digest,
                                 Prehashed(hashes.SHA1()))
        out("H", int.from_bytes(digest, "big"))
        out("R", r)
        out("S", s)
        print()


def elg_sections(name, key, rng):
    p, g, y, x = key
    assert pow(g, x, p) == y
    print("[ELG-ENC]")
    print("# %s" % name)
    for n, v in zip("PGYX", key):
        out(n, v)
    print()
    for bits in (1, 8, 160, 600, p.bit_length() - 1):
        m = rng.getrandbits(bits) | 1
        k = rng.randrange(1, p - 1)
        a, b = pow(g, k, p), m * pow(y, k, p) % p
        assert b * pow(pow(a, x, p), -1, p) % p == m
        out("M", m)
        out("A", a)
        out("B", b)
        print()
    print("[ELG-SIG]")
    print("# %s" % name)
    for n, v in zip("PGY", key[:3]):
        out(n, v)
    print()
    for bits in (160, 160, 256, 1000):
        m = rng.getrandbits(bits)
        while True:
            k = rng.randrange(2, p - 1)
            if math.gcd(k, p - 1) == 1:
                break
        a = pow(g, k, p)
        b = (m - x * a) * pow(k, -1, p - 1) % (p - 1)
        assert pow(g, m, p) == pow(y, a, p) * pow(a, b, p) % p
        out("H", m)
        out("A", a)
        out("B", b)
        print()


def main():
    rng = random.Random(secrets.randbits(64))
    for line in __doc__.strip().split("\n"):
        print(("# " + line).rstrip())
    print()
    ivan_dsa, ivan_elg = ivan_keys()
    messages = [b"", b"abc", b"srlm", bytes(range(256)), b"a" * 1000]
    gen = dsa.generate_private_key(1024).private_numbers()
    pn = gen.public_numbers.parameter_numbers
    assert pn.p.bit_length() == 1024 and pn.q.bit_length() == 160
    dsa_section("a key generated by cryptography", (pn.p, pn.q, pn.g, gen.public_numbers.y, gen.x),
                messages)
    dsa_section("Ivan's primary key (shared fixtures)", ivan_dsa, messages)

    elg_sections("Ivan's ElGamal subkey (shared fixtures)", ivan_elg, rng)
    p = RFC2409_GROUP2
    assert probably_prime(p) and probably_prime((p - 1) // 2)
    x = rng.randrange(2, p - 2)
    elg_sections("RFC 2409 group 2, g = 2", (p, 2, pow(2, x, p), x), rng)


if __name__ == "__main__":
    sys.exit(main())
